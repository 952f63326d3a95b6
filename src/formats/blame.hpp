#pragma once
// Blame: for each record of a chain's latest snapshot, the block that last changed it, found in
// one pass over the snapshots, oldest first, holding two snapshots' texts and one number per record.

#include "formats/keyed_diff.hpp"
#include "formats/record_pairing.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf {

// Fed the snapshots of blocks 1, 2, ... in order. A record is matched to the previous snapshot's by
// key under match_records' rules, so moving a record keeps its blame; a record that has no partner
// there (added, or deleted and added again) or differs from it as stored (any cell, the number of
// fields) is blamed on the block at hand. The header is matched to the previous header. Only the
// records whose bytes differ from those they are compared with are split into fields.
struct ChainBlame {
    explicit ChainBlame(KeyColumn key) : key_(std::move(key)) {}

    // Takes the snapshot `csv` of block `block`; `description` names it in diagnostics. Fails as
    // CsvReader does.
    void add_snapshot(std::size_t block, std::string_view csv, const std::string& description);

    // The last snapshot taken, read as a table.
    CsvTable table() const { return read_table(current_.text, description_); }
    // For each record of table() (index 0 the header), the number of the block that last changed it.
    const std::vector<std::size_t>& blocks() const { return blame_; }

private:
    KeyColumn key_;
    bool taken_ = false;
    std::string description_;
    SnapshotRecords current_;
    SnapshotRecords previous_;
    RecordPairing pairing_;
    std::vector<std::size_t> blame_;
    std::vector<std::size_t> previous_blame_;
};

}  // namespace qf
