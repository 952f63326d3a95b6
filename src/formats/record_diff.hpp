#pragma once
// A unified diff of two tables, record by record: each record is one line of the diff, in the
// form the CSV dialect writes it, so that records that mean the same compare equal.

#include "formats/csv.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// One side of a diff: its name for the header, and its records in the form append_csv_record
// writes them, without the line end.
struct DiffSide {
    std::string name;  // the header's text after "--- " or "+++ ", its control characters escaped
    std::string text;                    // the records back to back
    std::vector<std::size_t> ends;       // end offset in `text` of each record
    std::vector<std::uint64_t> hashes;   // of each record's text, to compare quickly

    std::size_t size() const { return ends.size(); }
    std::string_view record(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
    void add(const CsvRecord& record);
    // Adds a record given in the form append_csv_record writes it, without the line end.
    void add_text(std::string_view record);
};

// Receives the diff in order, in pieces of whole lines.
using DiffSink = std::function<void(std::string_view)>;

// Records of context shown around each change.
inline constexpr std::size_t k_diff_context = 3;

// Writes the unified diff from `a` to `b`: the "---" and "+++" headers, then hunks headed
// "@@ -first,count +first,count @@" in record numbers, each change with k_diff_context records
// around it. Control characters in records are shown as "\xHH", so that a record stays one line.
// Writes nothing and returns false when the tables are equal; returns true otherwise.
bool write_record_diff(const DiffSide& a, const DiffSide& b, const DiffSink& out);

}  // namespace qf
