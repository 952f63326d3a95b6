/*
 * Pairs the records of a newer CSV snapshot with those of an older one by key, then reports what
 * was added, changed or removed. pair_records splits the newer text into places and keys, and
 * notes for each record its partner in the older snapshot and whether the two hold the same
 * fields. diff_paired walks that pairing, counts the outcome and hands the changes to a sink. Both
 * steps go by record index, with the header at 0, and partner and equal run parallel to the newer
 * places. diff_paired therefore needs the pairing made for the same two snapshots.
 */
#include "formats/record_pairing.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace qf {
namespace {

// Splits the record text[begin, next) into `out`.
void read_record_at(std::string_view text, std::size_t begin, std::size_t next, const std::string& description,
                    CsvRecord& out) {
    CsvReader reader(text.substr(begin, next - begin), description);
    if (!reader.read_record(out)) {
        out.clear();
    }
}

// The ends count too: fields ab and c can hold the same joined bytes as a and bc, and differ only
// in where a field ends.
bool same_fields(const CsvRecord& a, const CsvRecord& b) { return a.ends == b.ends && a.bytes == b.bytes; }

// Without a key name the first column is the key; a name the header lacks gives nullopt, which
// leaves the records keyless.
std::optional<std::size_t> key_position(const CsvRecord& header, const KeyColumn& key) {
    if (!key) {
        return 0;
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header.field(i) == *key) {
            return i;
        }
    }
    return std::nullopt;
}

// Whether the newer snapshot's bytes from `pos` are those of older's record `r`, and its record
// there ends where that one does.
bool same_bytes_at(const SnapshotRecords& older, std::size_t r, std::string_view text, std::size_t pos) {
    const std::string_view bytes = older.bytes(r);
    const std::size_t end = pos + bytes.size();
    // The length is tested first, so that memcmp never reads past the newer text.
    if (end > text.size() || std::memcmp(text.data() + pos, bytes.data(), bytes.size()) != 0) {
        return false;
    }
    // A record that ran to the end of its text, without a line end, ends alike only at the end.
    if (older.places[r].next == older.text.size()) {
        return end == text.size();
    }
    // A lone CR ends a record, unless an LF follows, which joins the line end.
    return bytes.back() != '\r' || end == text.size() || text[end] != '\n';
}

// State of one pairing run; `record` and `other` are scratch, kept here so that their buffers are
// reused from record to record.
struct Reading {
    const SnapshotRecords& older;
    SnapshotRecords& newer;
    RecordPairing& pairing;
    const std::string& description;
    CsvRecord record;
    CsvRecord other;

    void add_place(std::size_t begin, std::size_t next, std::optional<std::string_view> key) {
        // Keys lie end to end in newer.keys and a place holds offsets, which stay valid when that
        // buffer grows. A keyless place gets an empty range and a false flag, so it stays distinct
        // from an empty key.
        SnapshotRecords::Place place{begin, next, newer.keys.size(), newer.keys.size(), key.has_value()};
        if (key) {
            newer.keys.append(*key);
            place.key_end = newer.keys.size();
        }
        newer.places.push_back(place);
    }
    // Reads the record at `pos` into `record` and notes its place; returns its end.
    std::size_t read_new(std::size_t pos, std::size_t next) {
        read_record_at(newer.text, pos, next, description, record);
        const std::optional<std::size_t>& column = newer.key_column;
        add_place(pos, next,
                  column && *column < record.size() ? std::optional(record.field(*column)) : std::nullopt);
        return next;
    }
    // Whether newer's record `r` (split in `record` unless `have_record` is false) equals older's `o`.
    bool equal_to(std::size_t r, std::size_t o, bool have_record) {
        // Equal bytes settle it without splitting. Otherwise the fields decide, since the same
        // fields can be written with other quoting or another line end.
        if (newer.bytes(r) == older.bytes(o)) {
            return true;
        }
        if (!have_record) {
            newer.read(r, record, description);
        }
        older.read(o, other, description);
        return same_fields(record, other);
    }
};

}  // namespace

void SnapshotRecords::read(std::size_t r, CsvRecord& out, const std::string& description) const {
    read_record_at(text, places[r].begin, places[r].next, description, out);
}

namespace {

// Works in two passes: it pairs by position while the key sequences agree, then by key queues from
// the first record where they part.
void pair_bytes(Reading& in, const KeyColumn& key) {
    const SnapshotRecords& older = in.older;
    SnapshotRecords& newer = in.newer;
    std::vector<std::uint32_t>& partner = in.pairing.partner;
    std::vector<bool>& equal = in.pairing.equal;
    const std::string_view text = newer.text;
    const std::size_t n = text.size();
    if (n == 0) {
        return;
    }
    std::size_t pos = csv_record_end(text, 0);
    read_record_at(text, 0, pos, in.description, newer.header);
    newer.key_column = key_position(newer.header, key);
    in.add_place(0, pos, std::nullopt);
    partner.push_back(k_no_partner);
    equal.push_back(older.size() > 0 && same_fields(older.header, newer.header));
    // Where both key sequences begin alike, the n-th of a key is the n-th by position; a record
    // whose bytes are those of the older one there has its key, when the key column stands alike.
    const bool same_column = older.size() > 0 && older.key_column == newer.key_column;
    // Zero can mean "not found" because record 0 is the header and the loop begins at record 1.
    std::size_t start = 0;  // the first record past that prefix, once found
    while (pos < n) {
        const std::size_t r = newer.size();
        if (start == 0 && r < older.size()) {
            const bool same = same_bytes_at(older, r, text, pos);
            const auto index = static_cast<std::uint32_t>(r);
            // The older key is copied without splitting the record, which is right only if both
            // headers have the key at the same position; otherwise the key is read from newer's
            // own column.
            if (same && same_column) {
                in.add_place(pos, pos + older.bytes(r).size(), older.key(r));
                pos = newer.places.back().next;
                partner.push_back(index);
                equal.push_back(true);
                continue;
            }
            pos = in.read_new(pos, same ? pos + older.bytes(r).size() : csv_record_end(text, pos));
            // Two keyless records also count as alike here, so they pair by position within the
            // prefix.
            if (newer.key(r) == older.key(r)) {
                partner.push_back(index);
                equal.push_back(same || in.equal_to(r, r, true));
                continue;
            }
            // This record gets no partner for now; the queues below may still give it one.
            start = r;
        } else {
            start = start == 0 ? r : start;
            pos = in.read_new(pos, csv_record_end(text, pos));
        }
        partner.push_back(k_no_partner);
        equal.push_back(false);
    }
    // Nothing is left to pair: either newer ended within the prefix, or the prefix used up all of
    // older.
    if (start == 0 || start >= older.size()) {
        return;
    }
    // Past the prefix, records of `older` sharing a key form a queue taken from the front.
    struct Queue {
        std::uint32_t head = k_no_partner;
        std::uint32_t tail = k_no_partner;
    };
    // The map's keys are views into older's keys, so older must not change while the queues are in
    // use.
    std::unordered_map<std::string_view, Queue> queues;
    queues.reserve(older.size() - start);
    Queue keyless;
    // Links each older record to the next one with its key. If older has keys b, a, b at 5, 6, 7,
    // queue b has head 5, next[5] is 7 and its tail is 7; newer records b, b, b then get 5, 7 and
    // no partner.
    std::vector<std::uint32_t> next(older.size(), k_no_partner);
    for (std::size_t o = start; o < older.size(); ++o) {
        const std::optional<std::string_view> k = older.key(o);
        Queue& q = k ? queues[*k] : keyless;
        const auto index = static_cast<std::uint32_t>(o);
        if (q.tail == k_no_partner) {
            q.head = index;
        } else {
            next[q.tail] = index;
        }
        q.tail = index;
    }
    for (std::size_t r = start; r < newer.size(); ++r) {
        const std::optional<std::string_view> k = newer.key(r);
        Queue* q = &keyless;
        if (k) {
            const auto found = queues.find(*k);
            q = found == queues.end() ? nullptr : &found->second;
        }
        if (q != nullptr && q->head != k_no_partner) {
            partner[r] = q->head;
            q->head = next[q->head];
            // `record` still holds the last record of the first pass, so record r must be split
            // again if the bytes differ.
            equal[r] = in.equal_to(r, partner[r], false);
        }
    }
}

}  // namespace

// `older` and `newer` must be different objects, as newer is cleared and refilled while older is
// read. If reading fails, newer and pairing are left partly filled.
void pair_records(const SnapshotRecords& older, std::string_view csv, const std::string& description,
                  const KeyColumn& key, SnapshotRecords& newer, RecordPairing& pairing) {
    // A caller may have put the text into newer.text already and pass a view of it; then there is
    // nothing to copy.
    if (csv.data() != newer.text.data() || csv.size() != newer.text.size()) {
        newer.text.assign(csv);
    }
    newer.places.clear();
    newer.places.reserve(count_csv_records(newer.text));
    newer.keys.clear();
    newer.header.clear();
    newer.key_column.reset();
    pairing.partner.clear();
    pairing.equal.clear();
    Reading in{older, newer, pairing, description, {}, {}};
    try {
        pair_bytes(in, key);
    } catch (const std::runtime_error&) {
        // A record read alone names its line within itself: the whole text names it as read_table does.
        read_table(csv, description);
        throw;
    }
}

namespace {

// Columns whose cells differ between the two records, appended to `columns`, as diff_keyed finds them.
void differing_columns(const CsvRecord& a, const CsvRecord& b, const CellText& plain,
                       std::vector<std::size_t>& columns) {
    // Runs to the longer record's size: a column that only one record has counts as differing.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i >= a.size() || i >= b.size()) {
            columns.push_back(i);
            continue;
        }
        if (cells_differ(a.field(i), b.field(i), plain)) {
            columns.push_back(i);
        }
    }
}

}  // namespace

KeyedDiffSummary diff_paired(const SnapshotRecords& older, const SnapshotRecords& newer, const RecordPairing& pairing,
                             const KeyColumn& key, const std::string& old_description,
                             const std::string& new_description, const PairedChangeSink& out,
                             const CellText& plain) {
    // Fails only when neither header has the key column. If just one has it, the diff goes on with
    // the other side's records keyless.
    if (key && !older.key_column && !newer.key_column && (older.size() > 0 || newer.size() > 0)) {
        fail("no column '" + *key + "' in the header of either snapshot");
    }
    KeyedDiffSummary summary;
    const CsvRecord& old_header = older.header;
    const CsvRecord& new_header = newer.header;
    for (std::size_t i = 0; i < std::max(old_header.size(), new_header.size()); ++i) {
        // The newer name wins at each position: id,name,age against id,title gives id, title, age.
        summary.column_names.emplace_back(i < new_header.size() ? new_header.field(i) : old_header.field(i));
    }
    summary.cells_changed.assign(summary.column_names.size(), 0);
    const auto emit = [&](const RecordChange& change, const CsvRecord* a, const CsvRecord* b) {
        if (out) {
            out(change, a, b);
        }
    };

    RecordChange change;
    if (older.size() > 0 && newer.size() > 0) {
        // Headers that differ as stored may still have no differing column once `plain` is
        // applied; then no header change is reported.
        if (!pairing.equal[0]) {
            change = {RecordChange::Kind::header, std::nullopt, 1, 1, {}};
            differing_columns(old_header, new_header, plain, change.columns);
            if (!change.columns.empty()) {
                summary.header_changed = true;
                emit(change, &old_header, &new_header);
            }
        }
    } else if (older.size() != newer.size()) {
        summary.header_changed = true;
        // Just one side is empty here. Record number 0 and a null record stand for the side
        // without a header.
        emit({RecordChange::Kind::header, std::nullopt, older.size() > 0 ? 1u : 0u, newer.size() > 0 ? 1u : 0u, {}},
             older.size() > 0 ? &old_header : nullptr, newer.size() > 0 ? &new_header : nullptr);
    }

    // Both are refilled for later records, so the pointers a sink receives are good only during
    // its call.
    CsvRecord a;
    CsvRecord b;
    std::vector<bool> matched(older.size(), false);
    for (std::size_t r = 1; r < newer.size(); ++r) {
        const std::uint32_t o = pairing.partner[r];
        if (o == k_no_partner) {
            ++summary.added;
            // Without a sink an added record is only counted, not split.
            if (out) {
                newer.read(r, b, new_description);
                emit({RecordChange::Kind::added, newer.key(r), 0, r + 1, {}}, nullptr, &b);
            }
            continue;
        }
        // Marked before the equality test, or an unchanged record would be reported as removed in
        // the last loop.
        matched[o] = true;
        if (pairing.equal[r]) {
            ++summary.unchanged;
            continue;
        }
        older.read(o, a, old_description);
        newer.read(r, b, new_description);
        // Record numbers count from 1 with the header as 1, so index 4 is shown as record 5.
        change = {RecordChange::Kind::changed, newer.key(r), std::size_t{o} + 1, r + 1, {}};
        differing_columns(a, b, plain, change.columns);
        // The stored cells differ but compare alike through `plain`, so the record counts as
        // unchanged.
        if (change.columns.empty()) {
            ++summary.unchanged;
            continue;
        }
        ++summary.changed;
        for (const std::size_t c : change.columns) {
            // A record may have more cells than either header: with 3 named columns, a change at
            // index 4 grows both lists to 5 and leaves names 3 and 4 empty.
            if (c >= summary.cells_changed.size()) {
                summary.cells_changed.resize(c + 1, 0);
                summary.column_names.resize(c + 1);
            }
            ++summary.cells_changed[c];
        }
        emit(change, &a, &b);
    }
    // Removed records come after all other changes, in older's order, because only now is it known
    // which ones no newer record took.
    for (std::size_t o = 1; o < older.size(); ++o) {
        if (!matched[o]) {
            ++summary.removed;
            if (out) {
                older.read(o, a, old_description);
                emit({RecordChange::Kind::removed, older.key(o), o + 1, 0, {}}, &a, nullptr);
            }
        }
    }
    return summary;
}

}  // namespace qf
