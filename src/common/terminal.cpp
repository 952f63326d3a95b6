/*
 * Copies text to a new string one character at a time, replacing what a terminal might act on with
 * a visible escape.
 */
#include "common/terminal.hpp"

#include "common/text.hpp"

namespace qf {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

bool is_hidden_control(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(text[i++]);
            continue;
        }
        // Zero sends ASCII controls and DEL down the same path as malformed bytes: 0x1B becomes
        // \x1b. One byte is consumed, so decoding resumes at the next.
        const std::size_t length = byte < 0x80 ? 0 : utf8_sequence_length(text, i);
        if (length == 0) {
            out.append("\\x").append(1, k_hex[byte >> 4]).append(1, k_hex[byte & 0xf]);
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = next_code_point(text, next);
        if (is_hidden_control(cp)) {
            out.append("\\u");
            // The hidden controls all lie below U+10000, so four digits suffice: U+202E gives 2,
            // 0, 2, e.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(k_hex[(cp >> shift) & 0xf]);
            }
        } else {
            out.append(text.substr(i, length));
        }
        i = next;
    }
    return out;
}

}  // namespace qf
