#include "formats/plain_copy.hpp"

#include "common/ossl.hpp"
#include "formats/csv.hpp"

namespace qf {
namespace {

ColumnKey column_at(const std::vector<ColumnKey>& keys, std::size_t column) {
    return column < keys.size() ? keys[column] : ColumnKey{std::nullopt, column - keys.size()};
}

}  // namespace

PlainCopy::~PlainCopy() {
    wipe(text);
    for (auto& entry : stored) {
        wipe(const_cast<std::string&>(entry.first.second));
    }
}

PlainCopy make_plain_copy(std::string_view snapshot, const std::string& skf, const std::string& description) {
    PlainCopy copy;
    CellDecryptor decryptor(skf);
    CsvReader input(snapshot, description, SIZE_MAX);
    CsvRecord record;
    CsvRecord scratch;
    const WipeOnExit wipe_scratch{scratch.bytes};
    std::vector<ColumnKey> keys;
    for (bool header = true; input.read_record(record); header = false) {
        if (header) {
            keys = column_keys(record);
        }
        const CsvRecord& shown = decryptor.decrypt(record, scratch);
        if (&shown != &record) {
            for (std::size_t i = 0; i < record.size(); ++i) {
                if (shown.field(i) != record.field(i) && !header) {
                    copy.stored[{column_at(keys, i), std::string(shown.field(i))}].emplace_back(record.field(i));
                }
            }
        }
        append_csv_record(copy.text, shown);
    }
    return copy;
}

std::string restore_values(const std::string& edited, const PlainCopy& copy, const std::string& description) {
    CsvReader input(edited, description, SIZE_MAX);
    CsvRecord record;
    std::vector<FieldSpan> spans;
    std::vector<ColumnKey> keys;
    std::map<const std::vector<std::string>*, std::size_t> used;
    std::string out;
    std::size_t copied = 0;
    for (bool header = true; input.read_record(record, spans); header = false) {
        if (header) {
            keys = column_keys(record);
            continue;
        }
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (record.field(i).empty()) {
                continue;
            }
            const auto it = copy.stored.find({column_at(keys, i), std::string(record.field(i))});
            if (it == copy.stored.end() || used[&it->second] >= it->second.size()) {
                continue;
            }
            out.append(edited, copied, spans[i].begin - copied);
            out += it->second[used[&it->second]++];
            copied = spans[i].end;
        }
    }
    out.append(edited, copied);
    return out;
}

}  // namespace qf
