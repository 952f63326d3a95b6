#pragma once
// UTF-8 and line-end helpers shared by the ledger, the CSV dialect and the value cipher.

#include <cstddef>
#include <string>
#include <string_view>

namespace qf {

// Offset of the first byte that does not start a well-formed UTF-8 sequence (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or npos when all is well-formed.
std::size_t find_invalid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

inline bool is_valid_utf8(std::string_view bytes) { return find_invalid_utf8(bytes) == std::string_view::npos; }

// Decodes the code point at `pos` of well-formed UTF-8 and moves `pos` past it.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// A code point as diagnostics name it: "U+0001", "U+1F600".
std::string code_point_name(char32_t cp);

// CR LF and lone CR each become one LF; nothing else changes.
std::string normalise_line_ends(std::string_view text);

// 1-based line and column (in characters) of byte offset `pos`, for diagnostics.
struct TextPosition {
    std::size_t line;
    std::size_t column;
};
TextPosition position_of(std::string_view text, std::size_t pos);

// What one pass over bytes finds: the first that does not start a well-formed UTF-8 sequence (as
// find_invalid_utf8), and the position just before it, or after the end, as position_of gives it.
struct Utf8Scan {
    std::size_t invalid;   // offset of that byte, or npos
    std::size_t lines;     // LF bytes before it: position_of's line less one
    std::size_t column;    // characters after the last of those LFs: position_of's column less one
    bool carriage_return;  // whether a CR comes before it
};
Utf8Scan scan_utf8(std::string_view bytes);
// The same, one byte at a time: the reference that scan_utf8's vector path is tested against.
Utf8Scan scan_utf8_bytewise(std::string_view bytes);

// normalise_line_ends over `text` in place; returns the length of the result, which is never longer.
std::size_t normalise_line_ends_in_place(char* text, std::size_t size);

}  // namespace qf
