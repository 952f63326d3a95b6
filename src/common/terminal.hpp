#pragma once
// Text from files made safe to show on a terminal.

#include <string>
#include <string_view>

namespace qf {

// `text` with everything that could drive a terminal or reorder what it shows written as an
// escape: C0 controls and DEL as \xNN, bytes that are not well-formed UTF-8 as \xNN, C1 controls
// (U+0080 to U+009F) and bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) as \uNNNN. Every other character stays as it is.
std::string printable(std::string_view text);

}  // namespace qf
