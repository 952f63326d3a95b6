#pragma once
// The one vector scan over bytes, shared by the UTF-8 check, the CSV record count and the ledger
// writer's escaping: sixteen bytes at a time where the machine has SSE2, one at a time elsewhere.

#include <cstddef>
#include <string_view>

namespace qf {

// What a scan found between where it started and where it stopped.
struct ByteScan {
    std::size_t stop;        // offset of the byte it stopped at, or the text's size
    std::size_t line_feeds;  // LF bytes before it
    std::size_t line_start;  // offset just past the last of those LFs; meaningless when there is none
    bool carriage_return;    // whether a CR comes before it
};

// Scans `text` from `from` to its first byte above 0x7F, the end of a run of ASCII.
ByteScan scan_ascii(std::string_view text, std::size_t from);

// The LF bytes in `text`.
std::size_t count_line_feeds(std::string_view text);

// Offset of the first byte at or after `from` that is above 0x7F, a control character other than
// tab and LF, '&', '<' or '>'; the text's size when there is none.
std::size_t find_markup_or_control(std::string_view text, std::size_t from);

}  // namespace qf
