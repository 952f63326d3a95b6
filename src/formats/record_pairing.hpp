#pragma once
// Pairing a snapshot's records with those of the snapshot before it, under match_records' rules,
// from the stored bytes: a record whose bytes equal those of the record it is compared with is not
// split into fields, so that a pass over a chain reads only the records that changed.

#include "formats/csv.hpp"
#include "formats/keyed_diff.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A snapshot's text and where its records stand in it, with the key of each.
struct SnapshotRecords {
    struct Place {
        std::size_t begin = 0;  // the record's bytes, its line end included, are text[begin, next)
        std::size_t next = 0;
        std::size_t key_begin = 0;  // its key's bytes are keys[key_begin, key_end)
        std::size_t key_end = 0;
        bool keyed = false;  // false: no field at the key's position, or no key column
    };

    std::string text;
    std::vector<Place> places;  // index 0 the header
    std::string keys;
    CsvRecord header;  // split into fields; empty when the snapshot has no record
    std::optional<std::size_t> key_column;  // as find_key_column gives it

    // Records, the header included.
    std::size_t size() const { return places.size(); }
    std::string_view bytes(std::size_t r) const {
        return std::string_view(text).substr(places[r].begin, places[r].next - places[r].begin);
    }
    std::optional<std::string_view> key(std::size_t r) const {
        if (!places[r].keyed) {
            return std::nullopt;
        }
        return std::string_view(keys).substr(places[r].key_begin, places[r].key_end - places[r].key_begin);
    }
    // Record `r` split into fields, into `out`. `description` names the snapshot in diagnostics.
    void read(std::size_t r, CsvRecord& out, const std::string& description) const;
};

// For each record of the newer snapshot (index 0 the header): its partner in the older as
// match_records gives it (k_no_partner for the header), and whether the two are equal as
// CsvTable::records_equal says (for the header: whether both snapshots have one and they are equal).
struct RecordPairing {
    std::vector<std::uint32_t> partner;
    std::vector<bool> equal;
};

// Reads `csv` into `newer`, reusing its memory, and pairs its records with those of `older` (read
// the same way before) by `key`. `description` names `csv` in diagnostics. Fails as read_table does.
// `csv` may be newer.text itself (the caller having moved the snapshot there): it is kept in place.
void pair_records(const SnapshotRecords& older, std::string_view csv, const std::string& description,
                  const KeyColumn& key, SnapshotRecords& newer, RecordPairing& pairing);

// One change of diff_paired: as RecordChange, with the records it names split into fields (nullptr
// where the change has no such side).
using PairedChangeSink =
    std::function<void(const RecordChange&, const CsvRecord* old_record, const CsvRecord* new_record)>;

// diff_keyed of two snapshots paired by pair_records with the same key: the same changes in the same
// order, and the same summary, reading only the records that differ as stored or are added or removed.
// Fails as diff_keyed does.
KeyedDiffSummary diff_paired(const SnapshotRecords& older, const SnapshotRecords& newer, const RecordPairing& pairing,
                             const KeyColumn& key, const std::string& old_description,
                             const std::string& new_description, const PairedChangeSink& out,
                             const CellText& plain = {});

}  // namespace qf
