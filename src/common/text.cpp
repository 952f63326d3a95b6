#include "common/text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The set bits of a 16-bit mask, without the library call that a popcount is on the x86-64 baseline.
std::size_t count_bits16(unsigned x) {
    x = x - ((x >> 1) & 0x5555U);
    x = (x & 0x3333U) + ((x >> 2) & 0x3333U);
    x = (x + (x >> 4)) & 0x0F0FU;
    return (x + (x >> 8)) & 0x1FU;
}
#endif

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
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
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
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
        if (start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
}

TextPosition position_of(std::string_view text, std::size_t pos) {
    TextPosition where{1, 1};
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
#if defined(__SSE2__)
    const std::size_t n = bytes.size();
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    Utf8Scan scan{std::string_view::npos, 0, 0, false};
    std::size_t line_start = 0;     // offset just past the last LF
    std::size_t continuations = 0;  // continuation bytes since then
    std::size_t lines = 0;
    unsigned returns = 0;
    std::size_t i = 0;
    for (;;) {
        // Runs of ASCII, which is nearly all of a ledger, go 64 bytes at a time. The LFs are
        // counted per lane in bytes, which hold the count of up to 63 rounds of four.
        while (i + 64 <= n) {
            __m128i feed_counts = _mm_setzero_si128();
            bool ascii = true;
            for (int round = 0; round < 63 && i + 64 <= n; ++round) {
                const auto* at = reinterpret_cast<const __m128i*>(bytes.data() + i);
                const __m128i v0 = _mm_loadu_si128(at), v1 = _mm_loadu_si128(at + 1);
                const __m128i v2 = _mm_loadu_si128(at + 2), v3 = _mm_loadu_si128(at + 3);
                if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3))) != 0) {
                    ascii = false;
                    break;
                }
                const __m128i f0 = _mm_cmpeq_epi8(v0, line_feed), f1 = _mm_cmpeq_epi8(v1, line_feed);
                const __m128i f2 = _mm_cmpeq_epi8(v2, line_feed), f3 = _mm_cmpeq_epi8(v3, line_feed);
                feed_counts = _mm_sub_epi8(feed_counts, _mm_add_epi8(_mm_add_epi8(f0, f1), _mm_add_epi8(f2, f3)));
                const __m128i r = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, carriage_return),
                                                            _mm_cmpeq_epi8(v1, carriage_return)),
                                               _mm_or_si128(_mm_cmpeq_epi8(v2, carriage_return),
                                                            _mm_cmpeq_epi8(v3, carriage_return)));
                returns |= static_cast<unsigned>(_mm_movemask_epi8(r));
                const std::uint64_t feeds =
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(f0))) |
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(f1))) << 16 |
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(f2))) << 32 |
                    static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(f3))) << 48;
                const std::size_t after_feed = i + static_cast<std::size_t>(std::bit_width(feeds));
                line_start = feeds != 0 ? after_feed : line_start;
                continuations = feeds != 0 ? 0 : continuations;
                i += 64;
            }
            const __m128i sums = _mm_sad_epu8(feed_counts, _mm_setzero_si128());
            lines += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
            if (!ascii) {
                break;
            }
        }
        // Sixteen bytes at a time, without a branch on their contents: the ASCII bytes among them,
        // which are those before the first with its top bit set, are counted from masks.
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
            const unsigned in_ascii = (high & (0U - high)) - 1U;  // the bits below the lowest of `high`
            const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed))) & in_ascii;
            returns |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, carriage_return))) & in_ascii;
            lines += count_bits16(feeds);
            const std::size_t after_feed = i + static_cast<std::size_t>(std::bit_width(feeds));
            line_start = feeds != 0 ? after_feed : line_start;
            continuations = feeds != 0 ? 0 : continuations;
            if (high != 0) {
                i += static_cast<std::size_t>(std::countr_zero(high));
                break;
            }
            i += 16;
        }
        if (i >= n) {
            break;
        }
        // One character by the byte path: one that is not ASCII, or one of the last fifteen bytes.
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            scan.invalid = i;
            break;
        }
        if (bytes[i] == '\n') {
            ++lines;
            line_start = i + 1;
            continuations = 0;
        }
        returns |= bytes[i] == '\r' ? 1U : 0U;
        continuations += len - 1;
        i += len;
    }
    scan.lines = lines;
    scan.column = i - line_start - continuations;
    scan.carriage_return = returns != 0;
    return scan;
#else
    return scan_utf8_bytewise(bytes);
#endif
}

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
        std::memmove(text + out, text + in, run);
        out += run;
        in += run;
    }
    return out;
}

}  // namespace qf
