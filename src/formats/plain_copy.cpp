/*
 * Decrypts a CSV snapshot for editing, then puts the original ciphertexts back where a cell's text
 * is unchanged. make_plain_copy reads records, has a pool decrypt them in batches, and gathers the
 * results in `take`, which builds the text and files each changed cell's ciphertext under its
 * column and plain text. restore_values looks edited cells up there and uses ciphertexts in filing
 * order, so both sides must key columns alike, through column_keys and column_at.
 */
#include "formats/plain_copy.hpp"

#include "common/ossl.hpp"
#include "common/work_pool.hpp"
#include "formats/csv.hpp"

#include <optional>
#include <vector>

namespace qf {
namespace {

// A cell beyond the header's width is keyed by its distance past the end: with 3 header columns,
// column 4 gives {nullopt, 1}.
ColumnKey column_at(const std::vector<ColumnKey>& keys, std::size_t column) {
    return column < keys.size() ? keys[column] : ColumnKey{std::nullopt, column - keys.size()};
}

// Records decrypted together on one thread, and beside each its decrypted form when any cell
// opened; the plain texts are wiped when they go.
struct RevealedRecords {
    std::vector<CsvRecord> records;
    std::vector<std::optional<CsvRecord>> shown;
    RevealedRecords() = default;
    RevealedRecords(RevealedRecords&&) = default;
    RevealedRecords& operator=(RevealedRecords&& other) noexcept {
        // The old plain texts must be wiped before the assignment below releases them.
        wipe_shown();
        records = std::move(other.records);
        shown = std::move(other.shown);
        return *this;
    }
    ~RevealedRecords() { wipe_shown(); }
    void wipe_shown() {
        for (std::optional<CsvRecord>& record : shown) {
            if (record) {
                wipe(record->bytes);
            }
        }
    }
};

// Records per batch, and batches outstanding per thread.
constexpr std::size_t k_records_per_batch = 32;
constexpr std::size_t k_batches_in_flight = 4;

}  // namespace

PlainCopy::~PlainCopy() {
    wipe(text);
    for (auto& entry : stored) {
        // Map keys are const, hence the cast; altering them breaks the map's order, which is
        // harmless only because the map is being destroyed.
        wipe(const_cast<std::string&>(entry.first.second));
    }
}

PlainCopy make_plain_copy(std::string_view snapshot, const std::string& skf, const std::string& description,
                          unsigned threads) {
    PlainCopy copy;
    CellDecryptor decryptor(skf);
    CsvReader input(snapshot, description, SIZE_MAX);
    std::vector<ColumnKey> keys;
    bool header = true;
    const auto take = [&](RevealedRecords&& done) {
        // `header` lives outside the lambda, so it marks the first record of the whole snapshot,
        // not of each batch.
        for (std::size_t r = 0; r < done.records.size(); ++r, header = false) {
            const CsvRecord& record = done.records[r];
            if (header) {
                keys = column_keys(record);
            }
            const CsvRecord& shown = done.shown[r] ? *done.shown[r] : record;
            if (done.shown[r] && !header) {
                for (std::size_t i = 0; i < record.size(); ++i) {
                    if (shown.field(i) != record.field(i)) {
                        // Equal plain texts in one column share an entry, their ciphertexts in
                        // record order.
                        copy.stored[{column_at(keys, i), std::string(shown.field(i))}].emplace_back(record.field(i));
                    }
                }
            }
            append_csv_record(copy.text, shown);
        }
    };
    OrderedPool<char, RevealedRecords, RevealedRecords> pool(
        threads, k_batches_in_flight * threads, [] { return char{}; },
        [&decryptor](char&, RevealedRecords& batch) {
            CsvRecord scratch;
            const WipeOnExit wipe_scratch{scratch.bytes};
            for (const CsvRecord& record : batch.records) {
                const CsvRecord& shown = decryptor.decrypt(record, scratch);
                batch.shown.emplace_back();
                // A result other than `record` itself lives in `scratch`, which the next record
                // reuses, so it is copied.
                if (&shown != &record) {
                    batch.shown.back() = shown;
                }
            }
            return std::move(batch);
        },
        take);
    RevealedRecords batch;
    CsvRecord record;
    while (input.read_record(record)) {
        batch.records.push_back(std::move(record));
        record = CsvRecord();
        // Until the key is settled, each record is decrypted before the next is read, as by one thread.
        const bool settled = decryptor.settled();
        if (batch.records.size() == k_records_per_batch || !settled) {
            pool.submit(std::move(batch));
            batch = RevealedRecords();
        }
        if (!settled) {
            pool.finish();
        }
    }
    if (!batch.records.empty()) {
        pool.submit(std::move(batch));
    }
    pool.finish();
    return copy;
}

std::string restore_values(const std::string& edited, const PlainCopy& copy, const std::string& description) {
    CsvReader input(edited, description, SIZE_MAX);
    CsvRecord record;
    std::vector<FieldSpan> spans;
    std::vector<ColumnKey> keys;
    // Counts the ciphertexts used from each stored list, keyed by the list's address, which stays
    // fixed because `copy` is const.
    std::map<const std::vector<std::string>*, std::size_t> used;
    std::string out;
    std::size_t copied = 0;
    for (bool header = true; input.read_record(record, spans); header = false) {
        if (header) {
            keys = column_keys(record);
            continue;
        }
        for (std::size_t i = 0; i < record.size(); ++i) {
            // An empty cell stays empty, even if some stored plain text was empty too.
            if (record.field(i).empty()) {
                continue;
            }
            const auto it = copy.stored.find({column_at(keys, i), std::string(record.field(i))});
            // With two ciphertexts stored for a text, a third cell holding it stays plain.
            if (it == copy.stored.end() || used[&it->second] >= it->second.size()) {
                continue;
            }
            // Copies the untouched bytes since the last replacement: with `copied` at 10 and a
            // span of 25 to 30, bytes 10 to 24, then the ciphertext, and `copied` becomes 30.
            out.append(edited, copied, spans[i].begin - copied);
            out += it->second[used[&it->second]++];
            copied = spans[i].end;
        }
    }
    out.append(edited, copied);
    return out;
}

}  // namespace qf
