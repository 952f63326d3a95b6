#pragma once
// Which columns an update keeps encrypted: every column that, by the ledger's own snapshots, holds
// values for the project's key, even where a later snapshot leaves it empty or has no rows.

#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The cells of the working CSV that an update encrypts, and the key it encrypts them for.
struct SealPlan {
    std::optional<ValueEncryptor> key;  // loaded only when a stored cell may be a value
    std::set<ColumnKey> sealed;         // columns as the working CSV's header names them
};

// Where a column of the last snapshot stands after the ledger's snapshots.
enum class ColumnStanding : std::uint8_t { never, encrypted, foreign, declassified };

// What the ledger says about the columns of its last snapshot: the first half of plan_sealing,
// which needs no working CSV. Holds the key once a cell that may be a value made it read.
struct ColumnHistory {
    std::optional<ValueEncryptor> key;
    bool key_tried = false;
    std::string key_error;                            // why the key could not be read, once tried
    std::vector<ColumnKey> last_keys;                 // the last snapshot's header
    std::map<ColumnKey, ColumnStanding> standing;     // every column of the last snapshot
    std::map<ColumnKey, std::size_t> foreign_bytes;   // decoded length of a foreign column's Base64
};

// Judges the columns of the last snapshot `last_snapshot` by the rule docs/formats.md gives: a column
// is encrypted once a snapshot holds a value for the key `pbkf` in it (ValueEncryptor::is_stored_value)
// and until one lacks it or holds only plain text in it; the earlier snapshots are read from
// `ledger_filename` only for columns the last one leaves empty or fills with Base64 that is no value.
// The text is released once judged, before the earlier snapshots are read. Fails when a column may
// hold a value and the key cannot be read.
ColumnHistory judge_columns(std::string&& last_snapshot, const std::string& ledger_filename, const std::string& pbkf,
                            const Warn& warn);

// Decides, for the working CSV text `working` (read from `csv_filename`), which columns stay
// encrypted after `history` (judge_columns). Fails, naming the column and the way on, when the
// working CSV lacks an encrypted column or names it a different number of times, when a column
// holds values for a key of another size, and when the key is needed and cannot be read.
// `declassified` names a column to store as typed from now on; the working CSV must then lack it or
// hold plain text in it. The key's warning goes to `warn` when a cell is encrypted for it.
SealPlan plan_sealing(ColumnHistory history, std::string_view working, const std::string& csv_filename,
                      const std::string& ledger_filename, const std::string& pbkf,
                      const std::optional<std::string>& declassified, const Warn& warn);

}  // namespace qf
