#pragma once
// The JSON Lines objects that log, validate, blame and diff write (docs/formats.md, "JSON output"):
// one object per block, record or change, and one summary object.

#include "formats/keyed_diff.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// What log and validate know of one block.
struct BlockFacts {
    std::size_t number = 0;  // 1 for the genesis block
    std::string_view datetime;
    std::string_view digest;  // the stored digest, in full
    std::string_view comment;
    std::size_t records = 0;
    bool bad = false;
    bool checkpoint = false;  // the last block that a verified checkpoint signs
};

// {"type":"block", ...}
nlohmann::json block_json(const BlockFacts& block);

// {"type":"summary","blocks":..,"bad":..,"errors":..} closing log or validate.
nlohmann::json chain_summary_json(std::size_t blocks, std::size_t bad, std::size_t errors);

// {"type":"record", ...}: record `row` (1-based, header = 1) of `table`, blamed on `block`.
nlohmann::json blame_json(const CsvTable& table, std::size_t row, std::optional<std::string_view> key,
                          const BlockFacts& block);

// Maps a cell as stored to the text shown for it (for instance its plain text); nullptr shows it as stored.
using CellShown = std::function<std::string(std::string_view stored)>;

// {"type":"change", ...} for one change that diff_keyed reports between `older` and `newer`.
nlohmann::json change_json(const RecordChange& change, const CsvTable& older, const CsvTable& newer,
                           const CellShown& shown = nullptr);

// change_json from the records the change names (nullptr where it names none) and the two headers
// (no fields where a snapshot has no record), as diff_paired gives them.
nlohmann::json change_json(const RecordChange& change, const CsvRecord* old_record, const CsvRecord* new_record,
                           const CsvRecord& old_header, const CsvRecord& new_header, const CellShown& shown = nullptr);

// {"type":"summary", ...} closing a keyed diff.
nlohmann::json diff_summary_json(const KeyedDiffSummary& summary);

// The object on one line, LF-terminated, non-ASCII kept as UTF-8, control characters escaped,
// and each byte that is not well-formed UTF-8 replaced by U+FFFD.
std::string json_line(const nlohmann::json& object);

}  // namespace qf
