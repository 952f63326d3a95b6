#include "common/scan.hpp"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qf {
namespace {

// The bytes a scan stops at: none; those above 0x7F; or those and the control characters other
// than tab and LF, '&', '<' and '>', which a ledger's text cannot hold as they are.
enum class Stops { none, high, markup };

// What a scan counts on its way: nothing; the LFs; or the LFs, where the last ends and whether a CR comes.
enum class Count { nothing, line_feeds, lines };

constexpr bool stops_at(Stops stops, unsigned char c) {
    switch (stops) {
    case Stops::none:
        return false;
    case Stops::high:
        return c >= 0x80;
    case Stops::markup:
        return c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n') || c == '&' || c == '<' || c == '>';
    }
    return false;
}

#if defined(__SSE2__)
// The set bits of a 16-bit mask, without the library call that a popcount is on the x86-64 baseline.
std::size_t count_bits16(unsigned x) {
    x = x - ((x >> 1) & 0x5555U);
    x = (x & 0x3333U) + ((x >> 2) & 0x3333U);
    x = (x + (x >> 4)) & 0x0F0FU;
    return (x + (x >> 8)) & 0x1FU;
}

// The bytes of `v` that stop a scan, as the top bits of a vector (Stops::none: never called).
template <Stops stops>
__m128i stopping_bytes(__m128i v) {
    if constexpr (stops == Stops::high) {
        return v;
    } else {
        // A byte below 0x20 as a signed number is a control character or one above 0x7F.
        const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        return _mm_or_si128(_mm_andnot_si128(kept, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))),
                            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('>')))));
    }
}

std::size_t sum_byte_lanes(__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

// The scan: from `i` to the first byte that `stops` holds, counting what `count` asks for.
template <Stops stops, Count count>
ByteScan scan(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    std::size_t line_feeds = 0;
    std::size_t line_start = 0;
    unsigned returns = 0;
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    // Sixty-four bytes a round while none stops the scan. LFs are counted per lane in bytes, which
    // hold the count of up to 63 rounds of four. Markup comes every line or so (a CR ends each line
    // of a CRLF table), too often for rounds that long: that scan goes sixteen bytes at a time.
    while (stops != Stops::markup && i + 64 <= n) {
        __m128i feed_counts = _mm_setzero_si128();
        bool stopped = false;
        for (int round = 0; round < 63 && i + 64 <= n; ++round) {
            const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
            const __m128i v0 = _mm_loadu_si128(at), v1 = _mm_loadu_si128(at + 1);
            const __m128i v2 = _mm_loadu_si128(at + 2), v3 = _mm_loadu_si128(at + 3);
            if constexpr (stops != Stops::none) {
                const __m128i any = _mm_or_si128(_mm_or_si128(stopping_bytes<stops>(v0), stopping_bytes<stops>(v1)),
                                                 _mm_or_si128(stopping_bytes<stops>(v2), stopping_bytes<stops>(v3)));
                if (_mm_movemask_epi8(any) != 0) {
                    stopped = true;
                    break;
                }
            }
            if constexpr (count != Count::nothing) {
                const __m128i f0 = _mm_cmpeq_epi8(v0, line_feed), f1 = _mm_cmpeq_epi8(v1, line_feed);
                const __m128i f2 = _mm_cmpeq_epi8(v2, line_feed), f3 = _mm_cmpeq_epi8(v3, line_feed);
                feed_counts = _mm_sub_epi8(feed_counts, _mm_add_epi8(_mm_add_epi8(f0, f1), _mm_add_epi8(f2, f3)));
                if constexpr (count == Count::lines) {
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
                }
            }
            i += 64;
        }
        if constexpr (count != Count::nothing) {
            line_feeds += sum_byte_lanes(feed_counts);
        }
        if (stopped) {
            break;
        }
    }
    // Sixteen bytes at a time, without a branch on their contents: the bytes before the first that
    // stops the scan are counted from masks.
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        unsigned stop = 0;
        if constexpr (stops != Stops::none) {
            stop = static_cast<unsigned>(_mm_movemask_epi8(stopping_bytes<stops>(v)));
        }
        const unsigned before = (stop & (0U - stop)) - 1U;  // the bits below the lowest of `stop`
        if constexpr (count != Count::nothing) {
            const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed))) & before;
            line_feeds += count_bits16(feeds);
            if constexpr (count == Count::lines) {
                returns |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, carriage_return))) & before;
                const std::size_t after_feed = i + static_cast<std::size_t>(std::bit_width(feeds));
                line_start = feeds != 0 ? after_feed : line_start;
            }
        }
        if (stop != 0) {
            return {i + static_cast<std::size_t>(std::countr_zero(stop)), line_feeds, line_start, returns != 0};
        }
        i += 16;
    }
#endif
    // The last bytes, one at a time.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (stops_at(stops, c)) {
            break;
        }
        if constexpr (count != Count::nothing) {
            if (c == '\n') {
                ++line_feeds;
                line_start = i + 1;
            }
        }
        if constexpr (count == Count::lines) {
            returns |= c == '\r' ? 1U : 0U;
        }
    }
    return {i, line_feeds, line_start, returns != 0};
}

}  // namespace

ByteScan scan_ascii(std::string_view text, std::size_t from) { return scan<Stops::high, Count::lines>(text, from); }

std::size_t count_line_feeds(std::string_view text) {
    return scan<Stops::none, Count::line_feeds>(text, 0).line_feeds;
}

std::size_t find_markup_or_control(std::string_view text, std::size_t from) {
    return scan<Stops::markup, Count::nothing>(text, from).stop;
}

}  // namespace qf
