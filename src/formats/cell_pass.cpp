// The cell pass: every cell of a CSV text that decrypts under a private key decrypted, and the
// plain cells of encrypted columns encrypted for a public key.
#include "formats/cell_pass.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"
#include "crypto/keys.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace qf {
namespace {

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

    // The longest record in which no cell can decrypt, each being shorter than k bytes in Base64
    // (the test decrypt_cell makes); nothing is known before the key is settled.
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

// The plain text of `cell`, or nullopt when it does not decrypt under the pass's key.
std::optional<std::string> decrypt_cell(PassKey& key, std::string_view cell) {
    // Once the key is settled, a cell too short to carry k bytes of Base64, or any cell when
    // the key did not load, cannot decrypt: it is not even decoded, unless it is to be counted.
    if (key.tried && key.key == nullptr) {
        if (key.undecrypted == 0 && cell.size() * 3 >= k_min_value_key_bytes * 4) {
            const std::optional<std::string> bytes = decode_value(cell);
            key.undecrypted += bytes && sized_as_value(bytes->size()) ? 1 : 0;
        }
        return std::nullopt;
    }
    if (key.tried && cell.size() * 3 < key.k * 4) {
        return std::nullopt;
    }
    std::optional<std::string> ciphertext = decode_value(cell);
    if (!ciphertext) {
        return std::nullopt;
    }
    EVP_PKEY* const pkey = key.get();
    if (pkey == nullptr || ciphertext->size() != key.k) {
        key.undecrypted += sized_as_value(ciphertext->size()) ? 1 : 0;
        return std::nullopt;
    }
    std::optional<std::string> plain = decrypt_value(pkey, *ciphertext);
    ++(plain ? key.decrypted : key.undecrypted);
    return plain;
}

// Puts `record` into `row` with every cell that decrypts replaced by its plain text, and returns
// true; returns false, leaving `row` as it was, when no cell decrypts.
bool decrypt_record(PassKey& key, const CsvRecord& record, CsvRecord& row) {
    // The record is rebuilt in `row` only from its first cell that decrypts.
    bool changed = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const std::string_view cell = record.field(i);
        std::optional<std::string> plain = decrypt_cell(key, cell);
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
    PassKey pass{filename};
};

CellDecryptor::CellDecryptor(const std::string& skf) : key_(std::make_unique<Key>()) {
    key_->filename = skf;
}

CellDecryptor::~CellDecryptor() = default;

const CsvRecord& CellDecryptor::decrypt(const CsvRecord& record, CsvRecord& scratch) {
    return decrypt_record(key_->pass, record, scratch) ? scratch : record;
}

std::size_t CellDecryptor::longest_plain_record() const { return key_->pass.longest_plain_record(); }

StillEncrypted CellDecryptor::still_encrypted() const { return key_->pass.still_encrypted(); }

StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output) {
    PassKey key{skf};
    CsvRecord record;
    CsvRecord row;
    std::string bytes;  // output not handed on yet
    bytes.reserve(k_output_piece);
    const WipeOnExit wipe_row{row.bytes};
    const WipeOnExit wipe_bytes{bytes};
    std::string_view verbatim;
    for (;;) {
        // Most records are too short to hold a value: they are copied as read, never split.
        if (input.read_verbatim_record(verbatim, key.longest_plain_record())) {
            if (bytes.size() + verbatim.size() + 2 > k_output_piece) {
                output(bytes);
                bytes.clear();
            }
            bytes += verbatim;
            bytes += "\r\n";
            continue;
        }
        if (!input.read_record(record)) {
            break;
        }
        append_csv_record(bytes, decrypt_record(key, record, row) ? row : record);
        // A record whose cells were checked is handed on before the next one is read.
        output(bytes);
        bytes.clear();
    }
    if (!bytes.empty()) {
        output(bytes);
    }
    return key.still_encrypted();
}

StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, AtomicFile& output) {
    return decrypt_cells(skf, input, [&output](std::string_view bytes) { output.write(bytes); });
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
                                   std::string& held) {
    if (csv_filename == k_standard_output) {
        return decrypt_cells(skf, input, [&held](std::string_view bytes) { held.append(bytes); });
    }
    AtomicFile output(csv_filename, FileAccess::ordinary, "CSV file");
    StillEncrypted left = decrypt_cells(skf, input, output);
    keep_decrypted_private(output, csv_filename, left);
    output.commit();
    return left;
}



std::string seal_snapshot(std::string snapshot, const std::set<ColumnKey>& sealed, ValueEncryptor* key,
                          const std::string& csv_filename, const std::string& ledger_filename,
                          std::vector<EncryptedColumn>& encrypted) {
    if (sealed.empty() || key == nullptr) {
        return snapshot;
    }
    // Only the bytes of the fields encrypted change; every other byte stays as the user wrote it.
    CsvReader input(snapshot, "'" + csv_filename + "'", SIZE_MAX);
    CsvRecord record;
    std::vector<FieldSpan> spans;
    if (!input.read_record(record)) {
        return snapshot;
    }
    const std::vector<ColumnKey> keys = column_keys(record);
    std::vector<std::size_t> counts;
    std::vector<signed char> is_sealed;  // by column: -1 not yet known, 0 or 1
    std::string out;
    std::size_t copied = 0;
    for (std::size_t number = 2; input.read_record(record, spans); ++number) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (is_sealed.size() <= i) {
                is_sealed.resize(i + 1, -1);
                counts.resize(i + 1, 0);
            }
            if (is_sealed[i] < 0) {
                is_sealed[i] = sealed.contains(key_of(keys, i)) ? 1 : 0;
            }
            const std::string_view cell = record.field(i);
            if (is_sealed[i] == 0 || cell.empty() || key->is_stored_value(cell)) {
                continue;
            }
            const auto where = [&] {
                return "cannot update ledger '" + ledger_filename + "': '" + csv_filename + "' record " +
                       std::to_string(number) + ", " + column_label(keys, i);
            };
            const std::string value = encrypt_cell(*key, cell, where);
            out.append(snapshot, copied, spans[i].begin - copied);
            out += value;
            copied = spans[i].end;
            ++counts[i];
        }
    }
    if (copied == 0) {
        return snapshot;
    }
    out.append(snapshot, copied);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] > 0) {
            encrypted.push_back({i < keys.size() ? *keys[i].name : std::string(), i + 1, counts[i]});
        }
    }
    return out;
}

StillEncrypted write_decrypted_snapshot(const std::string& skf, std::string_view snapshot,
                                        const std::string& description, const std::string& csv_filename,
                                        std::string& held) {
    // Everything that can fail before the pass does so before the CSV file is touched.
    CsvReader input(snapshot, description);
    return write_decrypted_csv(skf, input, csv_filename, held);
}

}  // namespace qf
