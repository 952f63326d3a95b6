#pragma once
// Comparing two snapshots record by record, matched by the value of a key column rather than by
// position, so that a record that moves is no change; cells are compared within matched records.
//
// Rules. The first record of a snapshot is its header; the others are its records. The key column
// is found by name in each snapshot's header (the first column of that name), or is the first
// column when no name is given. A record with no field at the key's position has no key; such
// records are matched among themselves as if they shared one key of their own. Records with the
// same key are matched in order: the n-th of the older snapshot to the n-th of the newer. Records
// are equal when they hold the same number of fields with the same bytes (as the CSV dialect reads
// them); cells are compared by position.

#include "formats/csv.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A snapshot held flat: the fields of every record back to back in one buffer.
struct CsvTable {
    std::string bytes;                     // the fields' bytes, concatenated
    std::vector<std::size_t> field_ends;   // end offset in `bytes` of each field
    std::vector<std::size_t> record_ends;  // end index in `field_ends` of each record

    // Records, the header (record 0) included.
    std::size_t size() const { return record_ends.size(); }
    std::size_t fields(std::size_t r) const { return record_ends[r] - first_field(r); }
    std::string_view field(std::size_t r, std::size_t i) const {
        const std::size_t f = first_field(r) + i;
        const std::size_t begin = f == 0 ? 0 : field_ends[f - 1];
        return std::string_view(bytes).substr(begin, field_ends[f] - begin);
    }
    // The record's fields' bytes, back to back; equal spans and equal field ends make equal records.
    std::string_view span(std::size_t r) const;
    bool records_equal(std::size_t r, const CsvTable& other, std::size_t other_r) const;
    void add(const CsvRecord& record);
    void clear();

private:
    std::size_t first_field(std::size_t r) const { return r == 0 ? 0 : record_ends[r - 1]; }
};

// Reads `csv` with the project's dialect; `description` names it in diagnostics. Fails as CsvReader does.
CsvTable read_table(std::string_view csv, const std::string& description);
// The same into `table`, reusing its memory.
void read_table(std::string_view csv, const std::string& description, CsvTable& table);

// Which column is the key: a header name, or the first column when none is given.
using KeyColumn = std::optional<std::string>;

// The key's position in `table` (first column of that name in its header); nullopt when the
// table has no header or its header has no such column.
std::optional<std::size_t> find_key_column(const CsvTable& table, const KeyColumn& key);

// A record's partner in the other snapshot, or k_no_partner.
inline constexpr std::uint32_t k_no_partner = UINT32_MAX;

// Pairs records (not headers) of `older` with records of `newer` by key, under the rules above.
// Returns, for each record of `newer` (index 0, the header, included and always k_no_partner),
// the index of its partner in `older`. A missing key column makes every record of that side keyless.
std::vector<std::uint32_t> match_records(const CsvTable& older, const CsvTable& newer, const KeyColumn& key);

// Maps a cell as stored to the text it compares as (for instance, a decrypted value).
using CellText = std::function<std::string(std::string_view stored)>;

// Whether two stored cells differ: as stored, and when `plain` is given, also in their plain text.
bool cells_differ(std::string_view a, std::string_view b, const CellText& plain);

// One difference between the snapshots. The header is compared like a record matched to the header.
struct RecordChange {
    enum class Kind { header, added, removed, changed };
    Kind kind;
    std::optional<std::string_view> key;     // the key's value; nullopt for a keyless record or the header
    std::size_t old_row = 0;                 // 1-based record number in the older snapshot (header = 1); 0 if none
    std::size_t new_row = 0;                 // the same in the newer snapshot
    std::vector<std::size_t> columns;        // 0-based columns whose cells differ (changed and header only)
};

// Counts of a comparison. Columns are counted by position; `column_names` gives the newer header's
// name of each (the older's past its end).
struct KeyedDiffSummary {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;
    std::size_t unchanged = 0;
    bool header_changed = false;
    std::vector<std::size_t> cells_changed;  // per column: cells changed in changed records
    std::vector<std::string> column_names;
};

// Receives each change with the two tables, whose rows the change names (row - 1 is the index).
using ChangeSink = std::function<void(const RecordChange&, const CsvTable& older, const CsvTable& newer)>;

// Compares `older` with `newer` by key and hands each change to `out` (when given): the header's
// first, then added and changed records in the newer snapshot's order, then removed records in the
// older snapshot's order. A cell present on both sides differs when its bytes differ and, when
// `plain` is given, `plain` maps the two to different texts; `plain` is called only for records that
// differ as stored. A cell present on one side only differs. Fails when a key column is named and
// neither header holds it.
KeyedDiffSummary diff_keyed(const CsvTable& older, const CsvTable& newer, const KeyColumn& key, const ChangeSink& out,
                            const CellText& plain = {});

}  // namespace qf
