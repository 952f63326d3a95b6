#pragma once
// A unified diff of two tables, record by record: each record is one line of the diff, in the
// form the CSV dialect writes it, so that records that mean the same compare equal.

#include "formats/csv.hpp"
#include "formats/followed_text.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// One side of a diff: its name for the header, and its records in the form append_csv_record
// writes them, without the line end.
struct DiffSide {
    std::string name;  // the header's text after "--- " or "+++ ", its control characters escaped
    std::vector<std::string_view> records;  // each record's text, in `owned` or in a text the side refers to
    std::deque<std::string> owned;          // texts of records added by copy; they never move
    std::vector<std::uint64_t> hashes;      // of each record's text, to compare quickly
    // The text record i, given as `record`, is shown as on a line that removes or adds it, when that
    // is not record(i) (a record compared as stored but shown decrypted); nullopt, or no function,
    // shows record(i).
    // A line of context always shows record(i).
    std::function<std::optional<std::string>(std::size_t i, std::string_view record)> shown;
    // Records before record(0) that are left out, the same on both sides; hunks count them.
    std::size_t first = 0;

    std::size_t size() const { return records.size(); }
    std::string_view record(std::size_t i) const { return records[i]; }
    void add(const CsvRecord& record);
    // Adds a record given in the form append_csv_record writes it, without the line end.
    void add_text(std::string_view record);
    // add_text without a copy: `record` must outlive the side.
    void add_view(std::string_view record);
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

// Maps a record as stored to the record it is compared and shown as: `scratch`, filled, or the
// record itself (for instance with its encrypted cells decrypted).
using RecordReveal = std::function<const CsvRecord&(const CsvRecord& stored, CsvRecord& scratch)>;

// How read_diff_sides reveals records: on `threads` threads once `ready` says true (no function: at
// once), on the calling thread in order before.
struct ParallelReveal {
    unsigned threads = 1;
    std::function<bool()> ready;
};

// Fills `a` and `b` with the records of the snapshot texts `old_text` and `new_text` (each named by
// its description in diagnostics) for write_record_diff. A record stored byte for byte alike on the
// other side compares as stored and is revealed only when the diff removes or adds it (as context it
// is shown as stored); every other record is revealed once and compares as revealed. The runs of records stored alike at both ends are left out
// but for the context the diff shows (DiffSide::first counts them). Fails as CsvReader does. Records
// are revealed in order on the calling thread until `parallel.ready` says so, then on its threads
// (`reveal` being called from that many at once); the sides are the same for any number. The sides
// refer to the two texts, which must outlive them.
void read_diff_sides(std::string_view old_text, const std::string& old_description, std::string_view new_text,
                     const std::string& new_description, const RecordReveal& reveal, DiffSide& a, DiffSide& b,
                     const ParallelReveal& parallel = {});

// The records of a whole old text as read_diff_sides reads them, read ahead of the diff (while the
// new text streams past, say), for read_diff_sides to take the parts it needs from.
struct RecordsAhead {
    std::string_view text;
    std::optional<DiffSide> side;  // none when the text does not read: it is then read as usual
    std::vector<std::size_t> starts;       // where each record starts in `text`
};

// Reads the records of `text` for read_diff_sides; never fails.
RecordsAhead read_records_ahead(std::string_view text, const std::string& description);

// read_diff_sides with the new text in pieces (FollowedText), and the old text's records read
// ahead when `older` is given; the sides are the same as for the new text whole. The pieces are
// joined in place when a record fails to read, so that the failure names its line as in the
// whole text.
void read_diff_sides(std::string_view old_text, const std::string& old_description, TextPieces& new_text,
                     const std::string& new_description, const RecordReveal& reveal, DiffSide& a, DiffSide& b,
                     const ParallelReveal& parallel = {}, const RecordsAhead* older = nullptr);

}  // namespace qf
