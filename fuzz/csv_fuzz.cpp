// The CSV dialect on any bytes. Reading from memory and reading from a file in chunks of any
// size give the same records, or fail alike, and the records are counted as read, also in pieces. Records that read are written, and reading that
// text gives the same records again; writing those is a fixed point. The cell pass keeps the
// shape of every record, and with no key that loads it writes exactly what the writer writes.
#include "formats/cell_pass.hpp"
#include "formats/csv.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

struct Reading {
    std::vector<std::vector<std::string>> records;
    bool failed = false;
};

Reading read_all(qf::CsvReader& reader) {
    Reading result;
    qf::CsvRecord record;
    try {
        while (reader.read_record(record)) {
            std::vector<std::string> fields;
            for (std::size_t i = 0; i < record.size(); ++i) {
                fields.emplace_back(record.field(i));
            }
            result.records.push_back(std::move(fields));
        }
    } catch (const std::runtime_error&) {
        result.failed = true;
    }
    return result;
}

Reading read_text(std::string_view text) {
    qf::CsvReader reader(text, "fuzz input");
    return read_all(reader);
}

std::string write_all(const std::vector<std::vector<std::string>>& records) {
    std::string out;
    qf::CsvRecord record;
    for (const auto& fields : records) {
        record.clear();
        for (const auto& field : fields) {
            record.add_field(field);
        }
        qf::append_csv_record(out, record);
    }
    return out;
}

std::string run_cell_pass(const std::string& skf, std::string_view text) {
    qf::CsvReader reader(text, "fuzz input");
    std::string out;
    qf::decrypt_cells(skf, reader, [&out](std::string_view bytes) { out.append(bytes); });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the chunk size of the file reader, so chunk edges fall everywhere.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Reading from_memory = read_text(text);

    static qffuzz::MemoryFile file;
    file.assign(text);
    Reading from_file;
    {
        qf::CsvReader reader(file.path, chunk);
        from_file = read_all(reader);
    }
    QF_FUZZ_CHECK(from_file.failed == from_memory.failed, "file and memory readers fail alike");
    QF_FUZZ_CHECK(from_file.records == from_memory.records, "file and memory readers give the same records");

    // Records are counted alike in one pass and in pieces of the chunk size, as the reader counts
    // them when the text reads (a failure stops the reader before the end).
    const std::size_t counted = qf::count_csv_records(text);
    qf::CsvRecordCounter counter;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        counter.add(text.substr(at, chunk));
    }
    QF_FUZZ_CHECK(counter.count() == counted, "the record counter in pieces counts as count_csv_records");
    QF_FUZZ_CHECK(from_memory.failed || counted == from_memory.records.size(), "the count is the reader's");

    if (from_memory.failed) {
        bool pass_failed = false;
        try {
            run_cell_pass("/nonexistent/secret.qfs", text);
        } catch (const std::runtime_error&) {
            pass_failed = true;
        }
        QF_FUZZ_CHECK(pass_failed, "the cell pass fails where reading fails");
        return 0;
    }

    const std::string written = write_all(from_memory.records);
    const Reading again = read_text(written);
    QF_FUZZ_CHECK(!again.failed, "written CSV reads");
    QF_FUZZ_CHECK(again.records == from_memory.records, "written CSV reads back as the same records");
    QF_FUZZ_CHECK(write_all(again.records) == written, "writing is a fixed point");

    QF_FUZZ_CHECK(run_cell_pass("/nonexistent/secret.qfs", text) == written,
                  "with no key the cell pass writes the records in the dialect unchanged");

    static const std::string key = std::string(QUILLFEN_FUZZ_DIR) + "/keys/fuzz_1024.qfs";
    const Reading decrypted = read_text(run_cell_pass(key, text));
    QF_FUZZ_CHECK(!decrypted.failed, "the cell pass writes CSV that reads");
    QF_FUZZ_CHECK(decrypted.records.size() == from_memory.records.size(), "one record out for every record in");
    for (std::size_t i = 0; i < decrypted.records.size(); ++i) {
        QF_FUZZ_CHECK(decrypted.records[i].size() == from_memory.records[i].size(), "as many fields out as in");
    }
    return 0;
}
