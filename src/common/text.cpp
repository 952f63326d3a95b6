/*
 * Checks and decodes UTF-8, counts lines and columns, and turns CR and CRLF into LF.
 * utf8_sequence_length() is the one judge of what is well formed; the validating scans call it
 * wherever their fast paths over ASCII stop. next_code_point() does no such check, so a caller
 * must have validated the sequence first. Columns count characters, not bytes.
 */
#include "common/text.hpp"

#include "common/scan.hpp"

#include <charconv>
#include <cstring>

namespace qf {
namespace {

// Counts the character that starts with `lead` into `scan`.
void count_character(Utf8Scan& scan, char lead) {
    if (lead == '\n') {
        ++scan.lines;
        scan.column = 0;
        return;
    }
    ++scan.column;
    scan.carriage_return = scan.carriage_return || lead == '\r';
}

}  // namespace

// Needs i < s.size(). Returns 0 for a sequence that is malformed or cut off by the end of the
// text.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // The range allowed for the second byte; some lead bytes narrow it below.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 with a second byte below A0 would be overlong; ED with one above 9F would be a
        // surrogate, as ED A0 80 is U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) {
            return 0;
        }
    }
    return len;
}

std::size_t find_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            // One load of eight bytes; a byte loop here is not merged into one by the compiler.
            unsigned long long word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // Tests the top bit of all eight bytes at once, so byte order does not matter.
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        // Reached with a non-ASCII byte among the next eight or with fewer than eight left; takes
        // one character, then tries the fast path again.
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
    // 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len && pos + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    }
    pos += len;
    return cp;
}

std::string code_point_name(char32_t cp) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(cp), 16).ptr;
    std::string name = "U+";
    // Pads to at least four digits: 0x41 becomes "U+0041", and longer values stay whole.
    name.append(end - digits < 4 ? static_cast<std::size_t>(4 - (end - digits)) : 0, '0');
    for (const char* c = digits; c != end; ++c) {
        name.push_back(*c >= 'a' ? static_cast<char>(*c - 'a' + 'A') : *c);
    }
    return name;
}

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t cr = text.find('\r', start);
        if (cr == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, cr - start));
        out.push_back('\n');
        start = cr + 1;
        // An LF right after the CR belongs to the same line end, so "a\r\nb\rc" becomes "a\nb\nc".
        if (start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
}

TextPosition position_of(std::string_view text, std::size_t pos) {
    TextPosition where{1, 1};
    // An offset past the end gives the position just after the last character.
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (text[i] == '\n') {
            ++where.line;
            where.column = 1;
        } else if ((b & 0xC0) != 0x80) {
            ++where.column;
        }
    }
    return where;
}

// Gives the same result as scan_utf8(), one character at a time.
Utf8Scan scan_utf8_bytewise(std::string_view bytes) {
    Utf8Scan scan{std::string_view::npos, 0, 0, false};
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            scan.invalid = i;
            break;
        }
        count_character(scan, bytes[i]);
        i += len;
    }
    return scan;
}

Utf8Scan scan_utf8(std::string_view bytes) {
    Utf8Scan scan{std::string_view::npos, 0, 0, false};
    std::size_t line_start = 0;     // offset just past the last LF
    std::size_t continuations = 0;  // continuation bytes since then
    std::size_t i = 0;
    for (;;) {
        // Runs of ASCII, which is nearly all of a ledger, go by the vector scan.
        const ByteScan run = scan_ascii(bytes, i);
        scan.lines += run.line_feeds;
        line_start = run.line_feeds != 0 ? run.line_start : line_start;
        // Continuation bytes seen before an LF belong to earlier lines and must not lower this
        // line's column.
        continuations = run.line_feeds != 0 ? 0 : continuations;
        scan.carriage_return = scan.carriage_return || run.carriage_return;
        i = run.stop;
        if (i >= bytes.size()) {
            break;
        }
        // One character that is not ASCII, by the byte path.
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            scan.invalid = i;
            break;
        }
        continuations += len - 1;
        i += len;
    }
    // Bytes since the last LF less continuation bytes. For "a", LF, C3 A9, "=" that is 5 - 2 - 1 =
    // 2.
    scan.column = i - line_start - continuations;
    return scan;
}

// Returns the new size; bytes beyond it are leftovers. Each round writes no more than it reads, so
// `out` does not overtake `in` and unread text survives.
std::size_t normalise_line_ends_in_place(char* text, std::size_t size) {
    const auto* first = static_cast<const char*>(std::memchr(text, '\r', size));
    if (first == nullptr) {
        return size;
    }
    std::size_t in = static_cast<std::size_t>(first - text);
    std::size_t out = in;
    while (in < size) {
        // text[in] is a CR: it and an LF right after it become one LF, and the run up to the next CR follows.
        text[out++] = '\n';
        ++in;
        if (in < size && text[in] == '\n') {
            ++in;
        }
        const auto* next = static_cast<const char*>(std::memchr(text + in, '\r', size - in));
        const std::size_t run = (next == nullptr ? size : static_cast<std::size_t>(next - text)) - in;
        // The ranges can overlap once a CRLF has shrunk, hence memmove. In "a\r\nb" the "b" moves
        // from 3 to 2 and the size becomes 3.
        std::memmove(text + out, text + in, run);
        out += run;
        in += run;
    }
    return out;
}

}  // namespace qf
