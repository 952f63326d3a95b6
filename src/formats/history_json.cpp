/*
 * Builds JSON objects for ledger blocks, blamed records, changes between two tables and summaries,
 * and turns an object into a line of output. Each builder sets a "type" member, and both summaries
 * use the same value for it. A change can be given with whole tables or with records already split
 * into fields; the table form copies the rows it needs and calls the record form, so both give the
 * same shape. Row and column numbers in the output count from 1, and an absent row, key or time
 * becomes null.
 */
#include "formats/history_json.hpp"

#include "formats/iso_time.hpp"

#include <nlohmann/json.hpp>

namespace qf {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json row_or_null(std::size_t row) { return row == 0 ? nlohmann::json(nullptr) : nlohmann::json(row); }

// Row 1 reads the table's index 0. Row 0 gives null, while a row without fields gives an empty
// array. Any other row must lie within the table. When `shown` is empty, cells are copied
// unchanged.
nlohmann::json fields_json(const CsvTable& table, std::size_t row, const CellShown& shown) {
    if (row == 0) {
        return nullptr;
    }
    nlohmann::json fields = nlohmann::json::array();
    for (std::size_t i = 0; i < table.fields(row - 1); ++i) {
        const std::string_view cell = table.field(row - 1, i);
        fields.push_back(shown ? shown(cell) : std::string(cell));
    }
    return fields;
}

nlohmann::json fields_json(const CsvRecord* record, const CellShown& shown) {
    if (record == nullptr) {
        return nullptr;
    }
    nlohmann::json fields = nlohmann::json::array();
    for (std::size_t i = 0; i < record->size(); ++i) {
        fields.push_back(shown ? shown(record->field(i)) : std::string(record->field(i)));
    }
    return fields;
}

// Row `row` (1-based; 0 for none) of `table` as a record, in `out`; nullptr for none.
const CsvRecord* row_record(const CsvTable& table, std::size_t row, CsvRecord& out) {
    // Fields are appended, so `out` must come in empty, and the result points at `out`, which must
    // outlive its use. A row past the end counts as none.
    if (row == 0 || row > table.size()) {
        return nullptr;
    }
    for (std::size_t i = 0; i < table.fields(row - 1); ++i) {
        out.add_field(table.field(row - 1, i));
    }
    return &out;
}

}  // namespace

// "time" is null when iso8601_utc yields no text; "datetime" is still written then.
nlohmann::json block_json(const BlockFacts& block) {
    return {{"type", "block"},
            {"block", block.number},
            {"time", text_or_null(iso8601_utc(block.datetime))},
            {"datetime", block.datetime},
            {"digest", block.digest},
            {"comment", block.comment},
            {"records", block.records},
            {"bad", block.bad},
            {"checkpoint", block.checkpoint}};
}

nlohmann::json chain_summary_json(std::size_t blocks, std::size_t bad, std::size_t errors) {
    return {{"type", "summary"}, {"blocks", blocks}, {"bad", bad}, {"errors", errors}};
}

nlohmann::json blame_json(const CsvTable& table, std::size_t row, std::optional<std::string_view> key,
                          const BlockFacts& block) {
    return {{"type", "record"},
            {"row", row},
            {"key", key ? nlohmann::json(*key) : nlohmann::json(nullptr)},
            {"fields", fields_json(table, row, nullptr)},
            {"block", block.number},
            {"time", text_or_null(iso8601_utc(block.datetime))},
            {"datetime", block.datetime},
            {"digest", block.digest},
            {"comment", block.comment}};
}

nlohmann::json change_json(const RecordChange& change, const CsvTable& older, const CsvTable& newer,
                           const CellShown& shown) {
    // The call below takes pointers and references to these records, so they must live until it
    // returns. Row 1 serves as the header; a table without rows leaves its header empty.
    CsvRecord old_record;
    CsvRecord new_record;
    CsvRecord old_header;
    CsvRecord new_header;
    row_record(older, 1, old_header);
    row_record(newer, 1, new_header);
    return change_json(change, row_record(older, change.old_row, old_record),
                       row_record(newer, change.new_row, new_record), old_header, new_header, shown);
}

nlohmann::json change_json(const RecordChange& change, const CsvRecord* old_record, const CsvRecord* new_record,
                           const CsvRecord& old_header, const CsvRecord& new_header, const CellShown& shown) {
    // Indexed by the numeric value of change.kind, so the order here must match the enumerators.
    static constexpr const char* k_kinds[] = {"header", "added", "removed", "changed"};
    const auto cell = [&](const CsvRecord* record, std::size_t column) -> nlohmann::json {
        // Rows may differ in length: for column index 2, an old row of 2 fields gives null and a
        // new row of 3 gives its last cell. Null thus stays distinct from an empty cell.
        if (record == nullptr || column >= record->size()) {
            return nullptr;
        }
        return shown ? shown(record->field(column)) : std::string(record->field(column));
    };
    const auto name = [&](std::size_t column) -> nlohmann::json {
        // The new header names the column unless it is too short: with 2 new names and 3 old ones,
        // index 2 takes the old third name.
        const CsvRecord& header = column < new_header.size() ? new_header : old_header;
        return column < header.size() ? nlohmann::json(header.field(column)) : nlohmann::json(nullptr);
    };
    nlohmann::json cells = nlohmann::json::array();
    for (const std::size_t column : change.columns) {
        cells.push_back({{"column", column + 1},
                         {"name", name(column)},
                         {"old", cell(old_record, column)},
                         {"new", cell(new_record, column)}});
    }
    return {{"type", "change"},
            {"kind", k_kinds[static_cast<int>(change.kind)]},
            {"key", change.key ? nlohmann::json(*change.key) : nlohmann::json(nullptr)},
            {"old_row", row_or_null(change.old_row)},
            {"new_row", row_or_null(change.new_row)},
            {"old", fields_json(old_record, shown)},
            {"new", fields_json(new_record, shown)},
            {"cells", cells}};
}

nlohmann::json diff_summary_json(const KeyedDiffSummary& summary) {
    nlohmann::json columns = nlohmann::json::array();
    // column_names is read at the same index, so it needs at least as many entries as
    // cells_changed.
    for (std::size_t i = 0; i < summary.cells_changed.size(); ++i) {
        columns.push_back(
            {{"column", i + 1}, {"name", summary.column_names[i]}, {"changed", summary.cells_changed[i]}});
    }
    return {{"type", "summary"},
            {"added", summary.added},
            {"removed", summary.removed},
            {"changed", summary.changed},
            {"unchanged", summary.unchanged},
            {"header_changed", summary.header_changed},
            {"cells_changed", columns}};
}

std::string json_line(const nlohmann::json& object) {
    // Indent -1 keeps the object on one line, as line ends inside strings are escaped. Invalid
    // UTF-8 is replaced with U+FFFD, where the default handler would throw.
    std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

}  // namespace qf
