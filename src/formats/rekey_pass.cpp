// Re-encrypting a snapshot's values for a new key, record by record, in the order they stand.
#include "formats/rekey_pass.hpp"

#include "common/error.hpp"
#include "common/work_pool.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_contexts.hpp"
#include "formats/csv.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace qf {
namespace {

// Records a job of a rekey pass takes at most, and jobs outstanding per thread.
constexpr std::size_t k_rekey_records_per_job = 16;
constexpr std::size_t k_rekey_jobs_in_flight = 4;

// A record of the snapshot and, by field, the value for the new key that replaces it.
struct RekeyRecord {
    std::size_t number = 0;  // the header being record 1
    CsvRecord record;
    std::vector<FieldSpan> spans;
    std::vector<std::optional<std::string>> values;
};

// One thread's contexts: opening under the old key, sealing for the new one.
struct RekeyContexts {
    ValueDecryptContext open;
    ValueEncryptContext seal;
};

using OpenValue = std::function<std::optional<std::string>(std::string_view)>;
using SealValue = std::function<std::string(std::string_view)>;

// The values of the old key in `record` (canonical Base64 of exactly its k bytes, `length` characters).
class OldValues {
public:
    OldValues(std::size_t k, const std::string& description, const std::vector<ColumnKey>& keys)
        : k_(k), length_((k + 2) / 3 * 4), description_(description), keys_(keys) {}

    // The ciphertext of field `i` when it is a value for the old key.
    std::optional<std::string> ciphertext(const CsvRecord& record, std::size_t i) const {
        const std::string_view cell = record.field(i);
        if (cell.size() != length_) {
            return std::nullopt;
        }
        std::optional<std::string> bytes = decode_base64_canonical(cell);
        if (!bytes || bytes->size() != k_) {
            return std::nullopt;
        }
        return bytes;
    }

    // Fills `r.values`: each value opened with `open` and sealed again with `seal`; fails at a value
    // that does not open, naming its record and column.
    void move(RekeyRecord& r, const OpenValue& open, const SealValue& seal) const {
        r.values.assign(r.record.size(), std::nullopt);
        for (std::size_t i = 0; i < r.record.size(); ++i) {
            const std::optional<std::string> bytes = ciphertext(r.record, i);
            if (!bytes) {
                continue;
            }
            std::optional<std::string> plain = open(*bytes);
            if (!plain) {
                fail(description_ + ", record " + std::to_string(r.number) + ", " + column_label(keys_, i) +
                     ": the value does not open with the current private key, so it cannot be moved to the new one");
            }
            const WipeOnExit wipe_plain{*plain};
            r.values[i] = seal(*plain);
        }
    }

private:
    std::size_t k_;
    std::size_t length_;
    const std::string& description_;
    const std::vector<ColumnKey>& keys_;
};

}  // namespace

std::string rekey_snapshot(std::string_view snapshot, EVP_PKEY* old_private, ValueEncryptor& new_key,
                           const std::string& description, std::size_t& cells, const CellWork& work) {
    CsvReader input(snapshot, description, SIZE_MAX);
    RekeyRecord header;
    if (!input.read_record(header.record)) {
        return std::string(snapshot);
    }
    const std::vector<ColumnKey> keys = column_keys(header.record);
    const OldValues old_values(modulus_bytes(old_private), description, keys);
    std::string out;
    std::size_t copied = 0;
    std::size_t records_done = 0;
    const auto take = [&](std::vector<RekeyRecord>&& done) {
        for (const RekeyRecord& r : done) {
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                if (r.values[i]) {
                    out.append(snapshot, copied, r.spans[i].begin - copied);
                    out += *r.values[i];
                    copied = r.spans[i].end;
                    ++cells;
                }
            }
        }
        records_done += done.size();
        report_progress(work.progress, {"re-encrypting cells", "records", records_done, work.total_records});
    };
    // Up to the first value, records are moved here, as by one thread: the new key is checked there.
    bool first_value_moved = false;
    std::optional<OrderedPool<RekeyContexts, std::vector<RekeyRecord>, std::vector<RekeyRecord>>> pool;
    std::vector<RekeyRecord> job;
    for (std::size_t number = 2;; ++number) {
        RekeyRecord r;
        r.number = number;
        if (!input.read_record(r.record, r.spans)) {
            break;
        }
        if (!first_value_moved) {
            for (std::size_t i = 0; i < r.record.size() && !first_value_moved; ++i) {
                first_value_moved = old_values.ciphertext(r.record, i).has_value();
            }
            old_values.move(
                r, [old_private](std::string_view c) { return decrypt_value(old_private, c); },
                [&new_key](std::string_view text) { return new_key.encrypt(text); });
            std::vector<RekeyRecord> one;
            one.push_back(std::move(r));
            take(std::move(one));
            continue;
        }
        if (!pool) {
            const unsigned threads = std::max(work.threads, 1u);
            pool.emplace(
                threads, k_rekey_jobs_in_flight * threads,
                [&] { return RekeyContexts{ValueDecryptContext(old_private), ValueEncryptContext(new_key.key(), new_key.filename())}; },
                [&old_values](RekeyContexts& contexts, std::vector<RekeyRecord>& records) {
                    for (RekeyRecord& record : records) {
                        old_values.move(
                            record, [&contexts](std::string_view c) { return contexts.open.decrypt(c); },
                            [&contexts](std::string_view text) { return contexts.seal.encrypt(text); });
                    }
                    return std::move(records);
                },
                take);
        }
        job.push_back(std::move(r));
        if (job.size() == k_rekey_records_per_job) {
            pool->submit(std::move(job));
            job.clear();
        }
    }
    if (!job.empty()) {
        pool->submit(std::move(job));
    }
    if (pool) {
        pool->finish();
    }
    out.append(snapshot, copied);
    return out;
}

}  // namespace qf
