// The sticky rule: a column holding values for the project's key stays encrypted until the user
// stores it as plain text or without it, which only --declassify lets an update do.
#include "formats/sticky_columns.hpp"

#include "common/error.hpp"
#include "crypto/base64.hpp"
#include "formats/chain.hpp"
#include "formats/csv.hpp"
#include "formats/ledger_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace qf {
namespace {

// Base64 of this many bytes or more (a 1024-bit key's value) that is no value for the key is taken
// for a value made for another key; shorter Base64 (a signature, a digest) counts as plain text.
constexpr std::size_t k_foreign_value_bytes = 128;

// What one snapshot holds in one column, in rising order of weight: a column's verdict is the
// heaviest of its non-empty cells'. One value makes the column's verdict `values`; Base64 of a
// value's size that is no value for the key (`foreign`) counts only when nothing else is there.
enum class Seen : std::uint8_t { empty, foreign, plain, values };

using Standing = ColumnStanding;

// The standing after one more snapshot, in which the column is `seen` (nullopt: the snapshot lacks it).
Standing next_standing(Standing before, std::optional<Seen> seen) {
    const bool held = before == Standing::encrypted || before == Standing::foreign;
    if (!seen || *seen == Seen::plain) {
        // Only --declassify lets an update store a held column without values in it.
        return held ? Standing::declassified : before;
    }
    if (*seen == Seen::values) {
        return Standing::encrypted;
    }
    if (*seen == Seen::foreign) {
        return before == Standing::declassified ? before : Standing::foreign;
    }
    return before;
}

// The project's public key, read at the first cell that may be a value, and only once.
struct KeyProbe {
    const std::string& pbkf;
    const Warn& warn;
    ColumnHistory& history;

    ValueEncryptor* get() {
        if (!history.key_tried) {
            history.key_tried = true;
            try {
                history.key.emplace(pbkf, warn);
            } catch (const std::runtime_error& e) {
                history.key_error = e.what();
            }
        }
        return history.key ? &*history.key : nullptr;
    }
};

// A snapshot's columns: its header's keys and what each column (past the header's end too) holds.
struct SnapshotColumns {
    std::vector<ColumnKey> keys;
    std::map<ColumnKey, Seen> seen;
    std::map<ColumnKey, std::size_t> foreign_bytes;  // the decoded length of a foreign column's first cell
};

ColumnKey key_at(const std::vector<ColumnKey>& keys, std::size_t column) {
    return column < keys.size() ? keys[column] : ColumnKey{std::nullopt, column - keys.size()};
}

// The verdict on one non-empty cell; `where` names the snapshot and the cell should the key fail.
template <typename Where>
Seen judge_cell(std::string_view cell, KeyProbe& probe, const std::string& ledger_filename, const Where& where,
                std::size_t& length) {
    // Canonical Base64 of 64 to 2048 bytes is 88 to 2732 characters long: the rest is not decoded.
    if (cell.size() < (k_min_value_key_bytes + 2) / 3 * 4 || cell.size() > (k_max_value_key_bytes + 2) / 3 * 4) {
        return Seen::plain;
    }
    const std::optional<std::string> bytes = decode_base64_canonical(cell);
    if (!bytes || bytes->size() < k_min_value_key_bytes || bytes->size() > k_max_value_key_bytes) {
        return Seen::plain;
    }
    length = bytes->size();
    const ValueEncryptor* key = probe.get();
    if (key == nullptr) {
        if (length < k_foreign_value_bytes) {
            return Seen::plain;
        }
        fail("cannot update ledger '" + ledger_filename + "': " + where() +
             "), and the public key that tells cannot be read: " + probe.history.key_error);
    }
    if (key->is_stored_value(cell)) {
        return Seen::values;
    }
    return length >= k_foreign_value_bytes ? Seen::foreign : Seen::plain;
}

// What `text` holds in each column; with `only`, the other columns are not looked at (empty).
SnapshotColumns classify(std::string_view text, const std::string& name, const std::string& description,
                         KeyProbe& probe, const std::string& ledger_filename, const std::set<ColumnKey>* only) {
    SnapshotColumns out;
    CsvReader input(text, description, SIZE_MAX);
    CsvRecord record;
    if (!input.read_record(record)) {
        return out;
    }
    out.keys = column_keys(record);
    std::vector<Seen> seen(out.keys.size(), Seen::empty);
    std::vector<std::size_t> lengths(out.keys.size(), 0);
    std::vector<signed char> wanted(out.keys.size(), -1);  // by column: -1 not yet known, 0 or 1
    for (std::size_t number = 2; input.read_record(record); ++number) {
        if (seen.size() < record.size()) {
            seen.resize(record.size(), Seen::empty);
            lengths.resize(record.size(), 0);
            wanted.resize(record.size(), -1);
        }
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (wanted[i] < 0) {
                wanted[i] = only == nullptr || only->contains(key_at(out.keys, i)) ? 1 : 0;
            }
            const std::string_view cell = record.field(i);
            if (wanted[i] == 0 || seen[i] == Seen::values || cell.empty()) {
                continue;
            }
            const auto where = [&] {
                return name + " may hold an encrypted value (record " + std::to_string(number) + ", " +
                       column_label(out.keys, i);
            };
            std::size_t length = 0;
            const Seen verdict = judge_cell(cell, probe, ledger_filename, where, length);
            if (verdict == Seen::foreign && lengths[i] == 0) {
                lengths[i] = length;
            }
            seen[i] = std::max(seen[i], verdict);
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        out.seen[key_at(out.keys, i)] = seen[i];
        if (seen[i] == Seen::foreign) {
            out.foreign_bytes[key_at(out.keys, i)] = lengths[i];
        }
    }
    return out;
}

// Hands the text of each block's first `csv` child to `visit`, in order, as the chain reads them.
struct BlockSnapshots final : LedgerEvents {
    explicit BlockSnapshots(std::function<void(std::size_t, const std::string&)> f) : visit(std::move(f)) {}
    void start_element(std::string_view name, std::span<const char* const>) override {
        ++depth;
        if (depth == 2) {
            in_block = name == k_block_name;
            position += in_block ? 1 : 0;
            has_csv = false;
        } else if (depth == 3 && in_block && name == k_csv_name && !has_csv) {
            has_csv = true;
            capturing = true;
            csv.clear();
        } else if (depth == 4) {
            // A field's text ends at its first child.
            capturing = false;
        }
    }
    void end_element() override {
        if (depth == 3) {
            capturing = false;
        } else if (depth == 2 && in_block && has_csv) {
            visit(position, csv);
        }
        --depth;
    }
    void text(std::string_view piece) override {
        if (capturing && depth == 3) {
            csv.append(piece);
        }
    }

    std::function<void(std::size_t, const std::string&)> visit;
    std::size_t depth = 0;
    std::size_t position = 0;
    bool in_block = false;
    bool has_csv = false;
    bool capturing = false;
    std::string csv;
};

std::size_t count_named(const std::vector<ColumnKey>& keys, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(keys.begin(), keys.end(), [&](const ColumnKey& k) { return k.name == name; }));
}

}  // namespace

ColumnHistory judge_columns(std::string&& last_snapshot, const std::string& ledger_filename, const std::string& pbkf,
                            const Warn& warn) {
    ColumnHistory history;
    KeyProbe probe{pbkf, warn, history};
    SnapshotColumns last;
    {
        const std::string text = std::move(last_snapshot);
        last = classify(text, "its last snapshot", "the last snapshot in '" + ledger_filename + "'", probe,
                        ledger_filename, nullptr);
    }
    std::map<ColumnKey, Standing>& standing = history.standing;
    std::map<ColumnKey, std::size_t>& foreign_bytes = history.foreign_bytes;
    foreign_bytes = last.foreign_bytes;
    history.last_keys = std::move(last.keys);
    std::set<ColumnKey> pending;
    for (const auto& [column, seen] : last.seen) {
        // A value decides; plain text leaves the column unencrypted whatever came before.
        if (seen == Seen::values) {
            standing[column] = Standing::encrypted;
        } else if (seen == Seen::plain) {
            standing[column] = Standing::declassified;
        } else {
            pending.insert(column);
        }
    }
    // A column the last snapshot leaves empty, or fills only with Base64 that is no value for the
    // key, is judged by the chain from its first snapshot.
    if (!pending.empty()) {
        for (const ColumnKey& column : pending) {
            standing[column] = Standing::never;
        }
        BlockSnapshots blocks([&](std::size_t position, const std::string& text) {
            const std::string name = "the snapshot of block " + std::to_string(position);
            const SnapshotColumns s = classify(text, name, name + " in '" + ledger_filename + "'", probe,
                                               ledger_filename, &pending);
            for (const ColumnKey& column : pending) {
                const auto it = s.seen.find(column);
                standing[column] = next_standing(standing[column],
                                                 it == s.seen.end() ? std::nullopt : std::optional<Seen>(it->second));
                if (it != s.seen.end() && it->second == Seen::foreign) {
                    foreign_bytes[column] = s.foreign_bytes.at(column);
                }
            }
        });
        read_ledger(ledger_filename, blocks);
    }
    return history;
}

SealPlan plan_sealing(ColumnHistory history, std::string_view working, const std::string& csv_filename,
                      const std::string& ledger_filename, const std::string& pbkf,
                      const std::optional<std::string>& declassified, const Warn& warn) {
    SealPlan plan;
    KeyProbe probe{pbkf, warn, history};
    const std::string refusal = "cannot update ledger '" + ledger_filename + "': ";
    const std::map<ColumnKey, Standing>& standing = history.standing;
    CsvReader input(working, "'" + csv_filename + "'", SIZE_MAX);
    CsvRecord header;
    const std::vector<ColumnKey> keys = input.read_record(header) ? column_keys(header) : std::vector<ColumnKey>{};
    const std::string declassify = declassified.value_or(std::string());
    const bool declassifies = std::any_of(standing.begin(), standing.end(), [&](const auto& entry) {
        return entry.first.name == declassify &&
               (entry.second == Standing::encrypted || entry.second == Standing::foreign);
    });
    if (declassified && !declassifies) {
        fail(refusal + "--declassify " + declassify + ": the ledger keeps no column named '" + declassify +
             "' encrypted");
    }
    for (const auto& [column, state] : standing) {
        const bool named = column.name.has_value();
        const std::string label = named ? "column '" + *column.name + "'" : "column " +
                                  std::to_string(history.last_keys.size() + column.nth + 1) + " (past the header's end)";
        if (named && *column.name == declassify && declassified) {
            continue;
        }
        if (state == Standing::foreign) {
            fail(refusal + "its " + label + " holds Base64 of " + std::to_string(history.foreign_bytes.at(column)) +
                 " bytes, and public key '" + pbkf + "' makes values of " + std::to_string(history.key->modulus_bytes()) +
                 " bytes: give the key its values were made for with -pbkf" +
                 (named ? ", or store the column as typed with --declassify " + *column.name : std::string()));
        }
        if (state != Standing::encrypted) {
            continue;
        }
        if (!named) {
            plan.sealed.insert(column);
            continue;
        }
        const std::string& name = *column.name;
        const std::string way_on = ": if it was renamed, encrypt the new column first (quillfen encrypt_csv -i " +
                                   csv_filename + " -o " + csv_filename +
                                   " --columns NEWNAME), then update with --declassify " + name +
                                   "; to make it public from this block on, update with --declassify " + name;
        if (std::find(keys.begin(), keys.end(), column) == keys.end()) {
            fail(refusal + "'" + csv_filename + "' has no " + label + ", which the ledger keeps encrypted" + way_on);
        }
        const std::size_t in_working = count_named(keys, name);
        const std::size_t in_last = count_named(history.last_keys, name);
        if (in_working != in_last) {
            fail(refusal + "'" + csv_filename + "' names " + label + " " + std::to_string(in_working) +
                 " times and the last snapshot " + std::to_string(in_last) +
                 ", so which of them holds the encrypted values is unclear: give the new column another name, or "
                 "update with --declassify " +
                 name + " to store every column of that name as typed from this block on");
        }
        plan.sealed.insert(column);
    }
    if (declassified && count_named(keys, declassify) > 0) {
        // The stored snapshot itself records the decision: it must hold plain text in the column.
        std::set<ColumnKey> only;
        for (const ColumnKey& column : keys) {
            if (column.name == declassify) {
                only.insert(column);
            }
        }
        const SnapshotColumns typed = classify(working, "'" + csv_filename + "'", "'" + csv_filename + "'", probe,
                                                   ledger_filename, &only);
        for (const ColumnKey& column : only) {
            if (typed.seen.at(column) != Seen::plain) {
                fail(refusal + "--declassify " + declassify + ": column '" + declassify + "' of '" + csv_filename +
                     "' holds " + (typed.seen.at(column) == Seen::values ? "encrypted values" : "no plain text") +
                     ", so the block would not record it as public; put its plain values in it (extract writes "
                     "them) or remove the column");
            }
        }
    }
    plan.key = std::move(history.key);
    return plan;
}

}  // namespace qf
