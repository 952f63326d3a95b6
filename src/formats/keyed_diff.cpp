/*
 * Reads CSV snapshots into flat tables, pairs their records by key and reports what differs.
 * diff_keyed drives the comparison: it settles the column names and the header, lets match_records
 * look for a partner for each newer record, then walks the newer table and last the older one for
 * records left unclaimed. The keys in the reported changes are views into the tables' bytes, so
 * both tables must outlive any change that is kept.
 */
#include "formats/keyed_diff.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <functional>

namespace qf {

// For records (id, n) and (7, x), bytes is idn7x, field_ends is 2, 3, 4, 5 and record_ends is 2,
// 4; span(1) runs from field_ends[1] = 3 to field_ends[3] = 5 and gives 7x. The tests for 0 cover
// leading records without fields.
std::string_view CsvTable::span(std::size_t r) const {
    const std::size_t first = first_field(r);
    const std::size_t last = record_ends[r];
    const std::size_t begin = first == 0 ? 0 : field_ends[first - 1];
    const std::size_t end = last == 0 ? 0 : field_ends[last - 1];
    return std::string_view(bytes).substr(begin, end - begin);
}

bool CsvTable::records_equal(std::size_t r, const CsvTable& other, std::size_t other_r) const {
    const std::size_t n = fields(r);
    if (n != other.fields(other_r) || span(r) != other.span(other_r)) {
        return false;
    }
    // Equal bytes are not enough: the fields ab, c and a, bc both join to abc and differ only in
    // their lengths.
    for (std::size_t i = 0; i < n; ++i) {
        if (field(r, i).size() != other.field(other_r, i).size()) {
            return false;
        }
    }
    return true;
}

void CsvTable::add(const CsvRecord& record) {
    const std::size_t base = bytes.size();
    bytes.append(record.bytes);
    for (const std::size_t end : record.ends) {
        field_ends.push_back(base + end);
    }
    record_ends.push_back(field_ends.size());
}

void CsvTable::clear() {
    bytes.clear();
    field_ends.clear();
    record_ends.clear();
}

void read_table(std::string_view csv, const std::string& description, CsvTable& table) {
    table.clear();
    table.bytes.reserve(csv.size());
    CsvReader input(csv, description);
    CsvRecord record;
    while (input.read_record(record)) {
        table.add(record);
    }
}

CsvTable read_table(std::string_view csv, const std::string& description) {
    CsvTable table;
    read_table(csv, description, table);
    return table;
}

std::optional<std::size_t> find_key_column(const CsvTable& table, const KeyColumn& key) {
    if (table.size() == 0) {
        return std::nullopt;
    }
    // Given even when the header has no fields; key_of tests the width of each record.
    if (!key) {
        return 0;
    }
    for (std::size_t i = 0; i < table.fields(0); ++i) {
        if (table.field(0, i) == *key) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

// The key of record `r`, or nullopt when it has no field at `column` (or there is no key column).
std::optional<std::string_view> key_of(const CsvTable& table, std::size_t r, std::optional<std::size_t> column) {
    if (!column || *column >= table.fields(r)) {
        return std::nullopt;
    }
    return table.field(r, *column);
}

}  // namespace

std::vector<std::uint32_t> match_records(const CsvTable& older, const CsvTable& newer, const KeyColumn& key) {
    const std::optional<std::size_t> old_column = find_key_column(older, key);
    const std::optional<std::size_t> new_column = find_key_column(newer, key);
    std::vector<std::uint32_t> partner(newer.size(), k_no_partner);
    // Where both key sequences begin alike, the n-th of a key is the n-th by position, and the
    // records past that prefix match among themselves.
    std::size_t start = 1;
    // Two keyless records compare equal here as well. The prefix uses up the same number of each
    // key on both sides, so the counting after it stays right.
    while (start < older.size() && start < newer.size() &&
           key_of(older, start, old_column) == key_of(newer, start, new_column)) {
        partner[start] = static_cast<std::uint32_t>(start);
        ++start;
    }
    // Records of `older` sharing a key form a queue, linked through `next` and taken from the
    // front; an open-addressing table (linear probing) maps each key to its queue.
    struct Queue {
        std::uint32_t head = k_no_partner;
        std::uint32_t tail = k_no_partner;
    };
    std::size_t capacity = 16;
    // At least twice the records left to enter, so an empty slot always remains to end a probe.
    // The power of two lets mask replace a modulo, and the min avoids wrapping below zero when
    // older is empty and start is 1.
    while (capacity < 2 * (older.size() - std::min(start, older.size()))) {
        capacity *= 2;
    }
    const std::size_t mask = capacity - 1;
    std::vector<Queue> slots(capacity);
    // Kept apart from the table so that a record with no key never pairs with one whose key is
    // empty.
    Queue keyless;
    std::vector<std::uint32_t> next(older.size(), k_no_partner);
    const std::hash<std::string_view> hash;
    // The queue of key `k`; nullptr when it has none and `insert` is false.
    const auto queue_of = [&](std::string_view k, bool insert) -> Queue* {
        for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            Queue& q = slots[i];
            // tail marks a slot as used, not head: head returns to k_no_partner once a queue is
            // used up, and treating that slot as free would cut off keys stored further along the
            // probe.
            if (q.tail == k_no_partner) {
                return insert ? &q : nullptr;
            }
            if (older.field(q.tail, *old_column) == k) {
                return &q;
            }
        }
    };
    for (std::size_t r = start; r < older.size(); ++r) {
        const std::optional<std::string_view> k = key_of(older, r, old_column);
        Queue& q = k ? *queue_of(*k, true) : keyless;
        const auto index = static_cast<std::uint32_t>(r);
        if (q.tail == k_no_partner) {
            q.head = index;
        } else {
            next[q.tail] = index;
        }
        q.tail = index;
    }
    for (std::size_t r = start; r < newer.size(); ++r) {
        const std::optional<std::string_view> k = key_of(newer, r, new_column);
        // Without a key column in older, no slot was filled and old_column must not be read, so a
        // keyed record finds no partner.
        Queue* q = k ? (old_column ? queue_of(*k, false) : nullptr) : &keyless;
        if (q != nullptr && q->head != k_no_partner) {
            partner[r] = q->head;
            // Taking the front gives each older record to one partner at most. With keys a, b, a
            // against a, a, b, record 1 pairs in the prefix, then newer 2 takes older 3 and newer
            // 3 takes older 2.
            q->head = next[q->head];
        }
    }
    return partner;
}

namespace {

// Columns whose cells differ between older[o] and newer[n], appended to `columns`.
void differing_columns(const CsvTable& older, std::size_t o, const CsvTable& newer, std::size_t n,
                       const CellText& plain,
                       std::vector<std::size_t>& columns) {
    const std::size_t old_fields = older.fields(o);
    const std::size_t new_fields = newer.fields(n);
    for (std::size_t i = 0; i < std::max(old_fields, new_fields); ++i) {
        if (i >= old_fields || i >= new_fields) {
            columns.push_back(i);
            continue;
        }
        if (cells_differ(older.field(o, i), newer.field(n, i), plain)) {
            columns.push_back(i);
        }
    }
}

}  // namespace

bool cells_differ(std::string_view a, std::string_view b, const CellText& plain) {
    if (a == b) {
        return false;
    }
    if (plain) {
        const std::string plain_a = plain(a);
        return plain_a != plain(b);
    }
    return true;
}

KeyedDiffSummary diff_keyed(const CsvTable& older, const CsvTable& newer, const KeyColumn& key, const ChangeSink& out,
                            const CellText& plain) {
    const std::optional<std::size_t> old_column = find_key_column(older, key);
    const std::optional<std::size_t> new_column = find_key_column(newer, key);
    // With the column on one side only, the comparison goes on and the other side counts as
    // keyless.
    if (key && !old_column && !new_column && (older.size() > 0 || newer.size() > 0)) {
        fail("no column '" + *key + "' in the header of either snapshot");
    }
    KeyedDiffSummary summary;
    const std::size_t old_width = older.size() > 0 ? older.fields(0) : 0;
    const std::size_t new_width = newer.size() > 0 ? newer.fields(0) : 0;
    for (std::size_t i = 0; i < std::max(old_width, new_width); ++i) {
        summary.column_names.emplace_back(i < new_width ? newer.field(0, i) : older.field(0, i));
    }
    summary.cells_changed.assign(summary.column_names.size(), 0);
    const auto emit = [&](const RecordChange& change) {
        if (out) {
            out(change, older, newer);
        }
    };
    const auto count_columns = [&](const std::vector<std::size_t>& columns) {
        for (const std::size_t c : columns) {
            // Records may be wider than both headers; the extra columns get an empty name, and the
            // two vectors keep the same length.
            if (c >= summary.cells_changed.size()) {
                summary.cells_changed.resize(c + 1, 0);
                summary.column_names.resize(c + 1);
            }
            ++summary.cells_changed[c];
        }
    };

    RecordChange change;
    if (older.size() > 0 && newer.size() > 0) {
        if (!older.records_equal(0, newer, 0)) {
            change = {RecordChange::Kind::header, std::nullopt, 1, 1, {}};
            // Header cells are not passed to count_columns, so cells_changed covers records alone.
            // A header that differs only in stored form is not reported.
            differing_columns(older, 0, newer, 0, plain, change.columns);
            if (!change.columns.empty()) {
                summary.header_changed = true;
                emit(change);
            }
        }
    } else if (older.size() != newer.size()) {
        // Exactly one snapshot is empty here; its row number is 0 and no columns are listed.
        summary.header_changed = true;
        emit({RecordChange::Kind::header, std::nullopt, older.size() > 0 ? 1u : 0u, newer.size() > 0 ? 1u : 0u, {}});
    }

    const std::vector<std::uint32_t> partner = match_records(older, newer, key);
    std::vector<bool> matched(older.size(), false);
    for (std::size_t r = 1; r < newer.size(); ++r) {
        const std::uint32_t o = partner[r];
        if (o == k_no_partner) {
            ++summary.added;
            emit({RecordChange::Kind::added, key_of(newer, r, new_column), 0, r + 1, {}});
            continue;
        }
        matched[o] = true;
        if (older.records_equal(o, newer, r)) {
            ++summary.unchanged;
            continue;
        }
        change = {RecordChange::Kind::changed, key_of(newer, r, new_column), std::size_t{o} + 1, r + 1, {}};
        differing_columns(older, o, newer, r, plain, change.columns);
        // The stored bytes differ but plain maps each pair of cells to the same text, so the
        // record counts as unchanged.
        if (change.columns.empty()) {
            ++summary.unchanged;
            continue;
        }
        ++summary.changed;
        count_columns(change.columns);
        emit(change);
    }
    for (std::size_t o = 1; o < older.size(); ++o) {
        if (!matched[o]) {
            ++summary.removed;
            emit({RecordChange::Kind::removed, key_of(older, o, old_column), o + 1, 0, {}});
        }
    }
    return summary;
}

}  // namespace qf
