#pragma once
// Which columns an update keeps encrypted: every column that, by the ledger's own snapshots, holds
// values for the project's key, even where a later snapshot leaves it empty or has no rows.

#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qf {

// The cells of the working CSV that an update encrypts, and the key it encrypts them for.
struct SealPlan {
    std::optional<ValueEncryptor> key;  // loaded only when a stored cell may be a value
    std::set<ColumnKey> sealed;         // columns as the working CSV's header names them
};

// Decides, for the working CSV text `working` (read from `csv_filename`), which columns stay
// encrypted, by the rule docs/formats.md gives: a column of the last snapshot `last_snapshot` is
// encrypted once a snapshot holds a value for the key `pbkf` in it (ValueEncryptor::is_stored_value)
// and until one lacks it or holds only plain text in it; the earlier snapshots are read from
// `ledger_filename` only for columns the last one leaves empty or fills with Base64 that is no value.
// Fails, naming the column and the way on, when the working CSV lacks an encrypted column or names
// it a different number of times, when a column holds values for a key of another size, and when
// the key is needed and cannot be read. `declassified` names a column to store as typed from now
// on; the working CSV must then lack it or hold plain text in it. The key's warning goes to `warn`
// when a cell is encrypted for it.
SealPlan plan_sealing(std::string_view last_snapshot, std::string_view working, const std::string& csv_filename,
                      const std::string& ledger_filename, const std::string& pbkf,
                      const std::optional<std::string>& declassified, const Warn& warn);

}  // namespace qf
