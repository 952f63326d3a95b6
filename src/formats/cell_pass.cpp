// The cell pass: every cell of a CSV text that decrypts under a private key decrypted, and the
// plain cells of encrypted columns encrypted for a public key.
#include "formats/cell_pass.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"
#include "common/work_pool.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_contexts.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace qf {
namespace {

// What a piece of a pass counted: cells decrypted, and cells that read as values and did not decrypt.
struct CellCounts {
    std::size_t decrypted = 0;
    std::size_t undecrypted = 0;
};

// The private key of one pass, loaded on first need. A key that failed to load is not tried again.
struct PassKey {
    const std::string& filename;
    PkeyPtr key{nullptr, EVP_PKEY_free};
    std::size_t k = 0;
    bool tried = false;
    std::size_t decrypted = 0;
    std::size_t undecrypted = 0;  // cells that read as values and did not decrypt

    EVP_PKEY* get() {
        if (!tried) {
            tried = true;
            try {
                key = read_pkcs1_pem(filename, KeyPart::private_key);
                k = modulus_bytes(key.get());
            } catch (const std::exception&) {
                // Every cell then falls back to its text as read.
                key.reset();
            }
        }
        return key.get();
    }

    StillEncrypted still_encrypted() const {
        return {filename, decrypted == 0 ? undecrypted : 0, key != nullptr, decrypted, {}, std::nullopt};
    }

    // Adds what a piece of the pass counted; without a key, one value left encrypted is all that counts.
    void add(const CellCounts& counts) {
        decrypted += counts.decrypted;
        undecrypted += counts.undecrypted;
        if (tried && key == nullptr) {
            undecrypted = std::min<std::size_t>(undecrypted, 1);
        }
    }

    // The longest record in which no cell can decrypt, each being shorter than k bytes in Base64
    // (the test decrypt_settled_cell makes); nothing is known before the key is settled.
    std::size_t longest_plain_record() const {
        if (!tried) {
            return 0;
        }
        if (key == nullptr) {
            // Only to count the values left encrypted, until one is found.
            return undecrypted == 0 ? (k_min_value_key_bytes * 4 - 1) / 3 : SIZE_MAX;
        }
        return k == 0 ? 0 : (k * 4 - 1) / 3;
    }
};


// Whether decoded bytes have the length of an encrypted value under some key a value can be made with.
bool sized_as_value(std::size_t bytes) { return bytes >= k_min_value_key_bytes && bytes <= k_max_value_key_bytes; }

// The plain text of `cell`, or nullopt when it does not decrypt, once the pass's key is settled:
// `key` null when it did not load, else its modulus is `k` bytes and `context` is this thread's for
// it. Counts as the pass counts; with no key, only while `count_unloaded` and only the first value.
std::optional<std::string> decrypt_settled_cell(EVP_PKEY* key, std::size_t k, ValueDecryptContext* context,
                                                bool count_unloaded, std::string_view cell, CellCounts& counts) {
    if (key == nullptr) {
        if (count_unloaded && counts.undecrypted == 0 && cell.size() * 3 >= k_min_value_key_bytes * 4) {
            const std::optional<std::string> bytes = decode_value(cell);
            counts.undecrypted += bytes && sized_as_value(bytes->size()) ? 1 : 0;
        }
        return std::nullopt;
    }
    // A cell too short to carry k bytes of Base64 cannot decrypt: it is not even decoded.
    if (cell.size() * 3 < k * 4) {
        return std::nullopt;
    }
    const std::optional<std::string> ciphertext = decode_value(cell);
    if (!ciphertext) {
        return std::nullopt;
    }
    if (ciphertext->size() != k) {
        counts.undecrypted += sized_as_value(ciphertext->size()) ? 1 : 0;
        return std::nullopt;
    }
    std::optional<std::string> plain = context->decrypt(*ciphertext);
    ++(plain ? counts.decrypted : counts.undecrypted);
    return plain;
}

// Puts `record` into `row` with every cell that `decrypt` opens replaced by its plain text, and
// returns true; returns false, leaving `row` as it was, when no cell decrypts.
template <typename DecryptCell>
bool decrypt_record(const DecryptCell& decrypt, const CsvRecord& record, CsvRecord& row) {
    // The record is rebuilt in `row` only from its first cell that decrypts.
    bool changed = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const std::string_view cell = record.field(i);
        std::optional<std::string> plain = decrypt(cell);
        if (plain && !changed) {
            changed = true;
            row.clear();
            for (std::size_t j = 0; j < i; ++j) {
                row.add_field(record.field(j));
            }
        }
        if (plain) {
            row.add_field(*plain);
            wipe(*plain);
        } else if (changed) {
            row.add_field(cell);
        }
    }
    return changed;
}

// Loads the pass's key when a field of `record` is the first of the pass to decode as Base64. That
// field, when the key loads and it is too short to be decrypted, is counted here as a value left
// encrypted if it has a value's size; decrypt_settled_cell counts every other field.
void settle_key(PassKey& key, const CsvRecord& record) {
    for (std::size_t i = 0; i < record.size() && !key.tried; ++i) {
        const std::optional<std::string> bytes = decode_value(record.field(i));
        if (bytes && key.get() != nullptr && record.field(i).size() * 3 < key.k * 4) {
            key.undecrypted += sized_as_value(bytes->size()) ? 1 : 0;
        }
    }
}

// Output of a decrypting pass, which may hold plain text: wiped when it goes.
struct PlainBytes {
    std::string bytes;
    std::size_t records = 0;
    CellCounts counts;
    PlainBytes() = default;
    PlainBytes(PlainBytes&& other) noexcept
        : bytes(std::move(other.bytes)), records(other.records), counts(other.counts) {
        wipe(other.bytes);
    }
    PlainBytes& operator=(PlainBytes&& other) noexcept {
        wipe(bytes);
        bytes = std::move(other.bytes);
        records = other.records;
        counts = other.counts;
        wipe(other.bytes);
        return *this;
    }
    ~PlainBytes() { wipe(bytes); }
};

// A piece of a decrypting pass: records copied as read, then at most one record to decrypt under
// `key` (null when the pass has no key), whose modulus is `k` bytes.
struct DecryptJob {
    std::string verbatim;
    std::size_t records = 0;  // records in the piece, the one to decrypt included
    std::optional<CsvRecord> record;
    EVP_PKEY* key = nullptr;
    std::size_t k = 0;
    bool count_unloaded = false;  // with no key: whether a value left encrypted is still to be counted
};

// One thread's share of a decrypting pass.
struct DecryptState {
    std::optional<ValueDecryptContext> context;
    CsvRecord row;
};

PlainBytes run_decrypt_job(DecryptState& state, DecryptJob& job) {
    PlainBytes out;
    out.bytes = std::move(job.verbatim);
    out.records = job.records;
    if (!job.record) {
        return out;
    }
    if (job.key != nullptr && !state.context) {
        state.context.emplace(job.key);
    }
    const auto decrypt = [&](std::string_view cell) {
        return decrypt_settled_cell(job.key, job.k, state.context ? &*state.context : nullptr, job.count_unloaded,
                                    cell, out.counts);
    };
    const WipeOnExit wipe_row{state.row.bytes};
    append_csv_record(out.bytes, decrypt_record(decrypt, *job.record, state.row) ? state.row : *job.record);
    return out;
}

ColumnKey key_of(const std::vector<ColumnKey>& keys, std::size_t column) {
    return column < keys.size() ? keys[column] : ColumnKey{std::nullopt, column - keys.size()};
}

}  // namespace

// The keys of the columns a header names, in order.
std::vector<ColumnKey> column_keys(const CsvRecord& header) {
    std::vector<ColumnKey> keys;
    std::map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < header.size(); ++i) {
        std::string_view name = header.field(i);
        // A byte order mark that a spreadsheet adds or drops is no part of the first name.
        if (i == 0 && name.starts_with(k_utf8_bom)) {
            name.remove_prefix(k_utf8_bom.size());
        }
        keys.push_back({std::string(name), seen[name]++});
    }
    return keys;
}


// "column 3 'card'", or "column 7" past the header's end; `column` counts from 0.
std::string column_label(const std::vector<ColumnKey>& keys, std::size_t column) {
    std::string label = "column " + std::to_string(column + 1);
    if (column < keys.size()) {
        label += " '" + *keys[column].name + "'";
    }
    return label;
}

// The public key of a pass that encrypts cells, with a modulus whose values update recognises.
ValueEncryptor load_cell_key(const std::string& pbkf, const Warn& warn) {
    ValueEncryptor key(pbkf, warn);
    if (key.modulus_bytes() < k_min_value_key_bytes || key.modulus_bytes() > k_max_value_key_bytes) {
        fail("cannot encrypt cells for public key '" + pbkf + "': its modulus is " +
             std::to_string(key.modulus_bytes() * 8) + " bits long; cells are encrypted only for keys of " +
             std::to_string(k_min_value_key_bytes * 8) + " to " + std::to_string(k_max_value_key_bytes * 8) +
             " bits");
    }
    return key;
}

struct CellDecryptor::Key {
    std::string filename;
    std::mutex mutex;  // guards what follows
    PassKey pass{filename};
    std::vector<std::unique_ptr<ValueDecryptContext>> idle;  // one per thread that has decrypted, not in use
};

CellDecryptor::CellDecryptor(const std::string& skf) : key_(std::make_unique<Key>()) {
    key_->filename = skf;
}

CellDecryptor::~CellDecryptor() = default;

const CsvRecord& CellDecryptor::decrypt(const CsvRecord& record, CsvRecord& scratch) {
    Key& key = *key_;
    std::unique_ptr<ValueDecryptContext> context;
    bool count_unloaded = false;
    {
        const std::lock_guard lock(key.mutex);
        settle_key(key.pass, record);
        if (!key.pass.tried) {
            return record;  // no field decodes, so none decrypts
        }
        count_unloaded = key.pass.undecrypted == 0;
        if (key.pass.key != nullptr && key.idle.empty()) {
            context = std::make_unique<ValueDecryptContext>(key.pass.key.get());
        } else if (key.pass.key != nullptr) {
            context = std::move(key.idle.back());
            key.idle.pop_back();
        }
    }
    // Settled, the key and its size no longer change: they are read without the lock.
    CellCounts counts;
    const auto decrypt = [&](std::string_view cell) {
        return decrypt_settled_cell(key.pass.key.get(), key.pass.k, context.get(), count_unloaded, cell, counts);
    };
    const bool changed = decrypt_record(decrypt, record, scratch);
    const std::lock_guard lock(key.mutex);
    key.pass.add(counts);
    if (context) {
        key.idle.push_back(std::move(context));
    }
    return changed ? scratch : record;
}

std::size_t CellDecryptor::longest_plain_record() const {
    const std::lock_guard lock(key_->mutex);
    return key_->pass.longest_plain_record();
}

StillEncrypted CellDecryptor::still_encrypted() const {
    const std::lock_guard lock(key_->mutex);
    return key_->pass.still_encrypted();
}

bool CellDecryptor::settled() const {
    const std::lock_guard lock(key_->mutex);
    return key_->pass.tried;
}

StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output, const CellWork& work) {
    PassKey key{skf};
    std::size_t records_done = 0;
    OrderedPool<DecryptState, DecryptJob, PlainBytes> pool(
        work.threads, k_records_in_flight * work.threads, [] { return DecryptState(); }, run_decrypt_job,
        [&](PlainBytes&& piece) {
            output(piece.bytes);
            key.add(piece.counts);
            records_done += piece.records;
            report_progress(work.progress, {"decrypting cells", "records", records_done, work.total_records});
        });
    DecryptJob job;
    job.verbatim.reserve(k_output_piece);
    std::string_view verbatim;
    for (;;) {
        // Most records are too short to hold a value: they are copied as read, never split.
        if (input.read_verbatim_record(verbatim, key.longest_plain_record())) {
            if (job.verbatim.size() + verbatim.size() + 2 > k_output_piece) {
                pool.submit(std::move(job));
                job = DecryptJob();
                job.verbatim.reserve(k_output_piece);
            }
            job.verbatim += verbatim;
            job.verbatim += "\r\n";
            ++job.records;
            continue;
        }
        CsvRecord record;
        if (!input.read_record(record)) {
            break;
        }
        const bool settled = key.tried;
        settle_key(key, record);
        job.record = std::move(record);
        ++job.records;
        job.key = key.key.get();
        job.k = key.k;
        job.count_unloaded = key.undecrypted == 0;
        pool.submit(std::move(job));
        job = DecryptJob();
        if (!settled) {
            // The key is read at the first field that decodes: what comes before is handed on first.
            pool.finish();
        }
    }
    if (!job.verbatim.empty()) {
        pool.submit(std::move(job));
    }
    pool.finish();
    return key.still_encrypted();
}

StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, AtomicFile& output, const CellWork& work) {
    return decrypt_cells(skf, input, [&output](std::string_view bytes) { output.write(bytes); }, work);
}

void keep_decrypted_private(AtomicFile& output, const std::string& name, StillEncrypted& left) {
    if (left.decrypted == 0) {
        return;
    }
    output.make_private();
    if (const std::optional<mode_t> wider = output.narrowed_from()) {
        left.narrowed_file = name;
        left.narrowed_from = *wider;
    }
}

StillEncrypted write_decrypted_csv(const std::string& skf, CsvReader& input, const std::string& csv_filename,
                                   std::string& held, const CellWork& work) {
    if (csv_filename == k_standard_output) {
        return decrypt_cells(skf, input, [&held](std::string_view bytes) { held.append(bytes); }, work);
    }
    AtomicFile output(csv_filename, FileAccess::ordinary, "CSV file");
    StillEncrypted left = decrypt_cells(skf, input, output, work);
    keep_decrypted_private(output, csv_filename, left);
    output.commit();
    return left;
}

namespace {

// Records a job of an encrypting pass takes at most; their bytes stop it sooner.
constexpr std::size_t k_records_per_job = 128;

// Bytes a job of an encrypting pass holds at most, its records' and their values' (one record more).
constexpr std::size_t k_job_bytes = 4 * k_output_piece;

// Bytes of a record, with its values, kept for reuse once written: a larger one is let go.
constexpr std::size_t k_reused_record_bytes = 4096;

// The bytes `sealed` holds, with its values.
std::size_t held_bytes(const SealedRecord& sealed) {
    std::size_t bytes = sealed.record.bytes.capacity();
    for (const std::string& value : sealed.values) {
        bytes += value.capacity();
    }
    return bytes;
}

// "…: the text is 300 bytes long, and a value under public key 'public.qfp' holds at most 245"
std::string text_too_long(const std::string& where, std::size_t length, const std::string& pbkf, std::size_t longest) {
    return where + ": the text is " + std::to_string(length) + " bytes long, and a value under public key '" + pbkf +
           "' holds at most " + std::to_string(longest);
}

}  // namespace

void encrypt_cells(ValueEncryptor& key, CsvReader& input, const std::function<bool(std::size_t)>& chosen,
                   const std::function<bool(std::string_view)>& is_value,
                   const std::function<std::string(std::size_t, std::size_t)>& where,
                   const std::function<void(SealedRecord&)>& consume, const CellWork& work) {
    const auto needs_value = [&](const SealedRecord& sealed, std::size_t i) {
        const std::string_view cell = sealed.record.field(i);
        return chosen(i) && !cell.empty() && !is_value(cell);
    };
    const auto run_job = [&](ValueEncryptContext& context, std::vector<SealedRecord>& job) {
        for (SealedRecord& sealed : job) {
            sealed.values.resize(sealed.record.size());
            for (std::size_t i = 0; i < sealed.record.size(); ++i) {
                if (!needs_value(sealed, i)) {
                    sealed.values[i].clear();
                    continue;
                }
                const std::string_view cell = sealed.record.field(i);
                if (cell.size() > context.longest_text()) {
                    fail(text_too_long(where(sealed.number, i), cell.size(), key.filename(), context.longest_text()));
                }
                context.encrypt(cell, sealed.values[i]);
            }
        }
        return std::move(job);
    };
    // Consumed jobs, filled again so that their records' and values' memory is reused.
    std::vector<std::vector<SealedRecord>> spare;
    std::size_t records_done = 0;
    OrderedPool<ValueEncryptContext, std::vector<SealedRecord>, std::vector<SealedRecord>> pool(
        work.threads, k_records_in_flight * work.threads,
        [&key] { return ValueEncryptContext(key.key(), key.filename()); }, run_job,
        [&](std::vector<SealedRecord>&& done) {
            for (SealedRecord& sealed : done) {
                consume(sealed);
            }
            records_done += done.size();
            report_progress(work.progress, {"encrypting cells", "records", records_done, work.total_records});
            for (SealedRecord& sealed : done) {
                if (held_bytes(sealed) > k_reused_record_bytes) {
                    sealed = SealedRecord();
                }
            }
            spare.push_back(std::move(done));
        });
    const auto submit = [&](std::vector<SealedRecord>& job, std::size_t records) {
        job.resize(records);
        pool.submit(std::move(job));
        job.clear();
        if (!spare.empty()) {
            job = std::move(spare.back());
            spare.pop_back();
        }
    };
    const std::size_t value_bytes = (key.modulus_bytes() + 2) / 3 * 4;
    bool key_checked = false;
    std::vector<SealedRecord> job;
    std::size_t filled = 0;  // records read into `job`
    std::size_t job_bytes = 0;
    for (std::size_t number = 2;; ++number) {
        if (filled == job.size()) {
            job.emplace_back();
        }
        SealedRecord& sealed = job[filled];
        sealed.number = number;
        if (!input.read_record(sealed.record, sealed.spans)) {
            break;
        }
        // The key is checked on this thread, once, where a single-threaded pass would: at its first value.
        for (std::size_t i = 0; i < sealed.record.size() && !key_checked; ++i) {
            if (needs_value(sealed, i)) {
                if (sealed.record.field(i).size() > key.longest_text()) {
                    fail(text_too_long(where(number, i), sealed.record.field(i).size(), key.filename(),
                                       key.longest_text()));
                }
                key.check_key();
                key_checked = true;
            }
        }
        ++filled;
        job_bytes += sealed.record.bytes.size();
        for (std::size_t i = 0; i < sealed.record.size(); ++i) {
            job_bytes += chosen(i) && !sealed.record.field(i).empty() ? value_bytes : 0;
        }
        if (filled >= k_records_per_job || job_bytes >= k_job_bytes) {
            submit(job, filled);
            filled = 0;
            job_bytes = 0;
        }
    }
    if (filled > 0) {
        submit(job, filled);
    }
    pool.finish();
}

void seal_snapshot(std::string_view snapshot, const std::set<ColumnKey>& sealed, ValueEncryptor* key,
                   const std::string& csv_filename, const std::string& ledger_filename,
                   std::vector<EncryptedColumn>& encrypted, const CsvSink& output, const CellWork& work) {
    if (sealed.empty() || key == nullptr) {
        output(snapshot);
        return;
    }
    // Only the bytes of the fields encrypted change; every other byte stays as the user wrote it.
    CsvReader input(snapshot, "'" + csv_filename + "'", SIZE_MAX);
    CsvRecord record;
    if (!input.read_record(record)) {
        output(snapshot);
        return;
    }
    const std::vector<ColumnKey> keys = column_keys(record);
    std::vector<std::size_t> counts;
    std::size_t copied = 0;
    std::vector<char> header_sealed(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        header_sealed[i] = sealed.contains(keys[i]) ? 1 : 0;
    }
    const auto chosen = [&](std::size_t column) {
        return column < keys.size() ? header_sealed[column] != 0 : sealed.contains(key_of(keys, column));
    };
    const auto where = [&](std::size_t number, std::size_t column) {
        return "cannot update ledger '" + ledger_filename + "': '" + csv_filename + "' record " +
               std::to_string(number) + ", " + column_label(keys, column);
    };
    CellWork counted = work;
    if (counted.progress) {
        counted.total_records = count_csv_records(snapshot) - 1;
    }
    const auto is_value = [key](std::string_view cell) { return key->is_stored_value(cell); };
    // The text is handed on as the records come back: the bytes up to each value, then the value.
    encrypt_cells(*key, input, chosen, is_value, where, [&](SealedRecord& done) {
        for (std::size_t i = 0; i < done.values.size(); ++i) {
            if (done.values[i].empty()) {
                continue;
            }
            if (counts.size() <= i) {
                counts.resize(i + 1, 0);
            }
            output(snapshot.substr(copied, done.spans[i].begin - copied));
            output(done.values[i]);
            copied = done.spans[i].end;
            ++counts[i];
        }
    }, counted);
    output(snapshot.substr(copied));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] > 0) {
            encrypted.push_back({i < keys.size() ? *keys[i].name : std::string(), i + 1, counts[i]});
        }
    }
}

StillEncrypted write_decrypted_snapshot(const std::string& skf, std::string_view snapshot,
                                        const std::string& description, const std::string& csv_filename,
                                        std::string& held, const CellWork& work) {
    // Everything that can fail before the pass does so before the CSV file is touched.
    CsvReader input(snapshot, description);
    return write_decrypted_csv(skf, input, csv_filename, held, work);
}

}  // namespace qf
