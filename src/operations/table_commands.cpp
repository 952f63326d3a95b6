// decrypt_csv and encrypt_csv: a CSV file copied with its cells decrypted or encrypted.
#include "operations/table_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"
#include "formats/csv.hpp"

#include <algorithm>

namespace qf {
namespace {

// The header names of --columns: one or more, none empty, none twice.
std::vector<std::string> column_list(const std::string& columns) {
    if (columns.empty()) {
        fail("cannot encrypt columns: --columns names no column");
    }
    std::vector<std::string> names;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = columns.find(',', from);
        std::string name = columns.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (name.empty()) {
            fail("cannot encrypt columns: --columns '" + columns + "' holds an empty name");
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            fail("cannot encrypt columns: --columns names '" + name + "' twice");
        }
        names.push_back(std::move(name));
        if (comma == std::string::npos) {
            return names;
        }
        from = comma + 1;
    }
}

// "'a', 'b', 'c'": the names of a header, for a diagnostic.
std::string header_names(const CsvRecord& header) {
    std::string out;
    for (std::size_t i = 0; i < header.size(); ++i) {
        out += (i == 0 ? "'" : ", '") + std::string(header.field(i)) + "'";
    }
    return out.empty() ? "no names" : out;
}

}  // namespace

Report decrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& skf,
                   const CellWork& work) {
    // The input is opened first: when it cannot be, no output is created. The output replaces its
    // file only once the pass is complete, so the input may be the same file.
    CsvReader input(infilename);
    Report report;
    report.still_encrypted = write_decrypted_csv(skf, input, outfilename, report.output, work);
    return report;
}

void encrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& columns,
                 const std::string& pbkf, const Warn& warn, const CellWork& work) {
    // Everything that can be refused before the pass is, before the output is created.
    const std::vector<std::string> names = column_list(columns);
    CsvReader input(infilename);
    ValueEncryptor key = load_cell_key(pbkf, warn);
    CsvRecord header;
    if (!input.read_record(header)) {
        fail("cannot encrypt columns of '" + infilename + "': the file is empty, so no header names its columns");
    }
    std::vector<bool> chosen(header.size(), false);
    for (const std::string& name : names) {
        bool known = false;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header.field(i) == name) {
                chosen[i] = known = true;
            }
        }
        if (!known) {
            fail("cannot encrypt columns of '" + infilename + "': no column is named '" + name +
                 "'; the header names " + header_names(header));
        }
    }
    const std::vector<ColumnKey> keys = column_keys(header);
    AtomicFile output(outfilename, FileAccess::ordinary, "CSV file");
    std::string bytes;
    append_csv_record(bytes, header);
    const auto is_chosen = [&chosen](std::size_t column) { return column < chosen.size() && chosen[column]; };
    const auto where = [&](std::size_t number, std::size_t column) {
        return "cannot encrypt '" + infilename + "' record " + std::to_string(number) + ", " + column_label(keys, column);
    };
    const auto is_value = [&key](std::string_view cell) { return key.is_value(cell); };
    encrypt_cells(key, input, is_chosen, is_value, where, [&](SealedRecord& done) {
        append_csv_fields(bytes, done.record.size(), [&done](std::size_t i) {
            return done.values[i].empty() ? done.record.field(i) : std::string_view(done.values[i]);
        });
        if (bytes.size() >= k_output_piece) {
            output.write(bytes);
            bytes.clear();
        }
    }, work);
    output.write(bytes);
    output.commit();
}

}  // namespace qf
