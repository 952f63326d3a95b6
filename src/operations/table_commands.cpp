#include "operations/table_commands.hpp"

#include "common/error.hpp"
#include "crypto/keys.hpp"
#include "common/ossl.hpp"
#include "crypto/value_cipher.hpp"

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

    // The longest record in which no cell can decrypt, each being shorter than k bytes in Base64
    // (the test decrypt_cell makes); nothing is known before the key is settled.
    std::size_t longest_plain_record() const {
        if (!tried) {
            return 0;
        }
        if (key == nullptr) {
            return SIZE_MAX;
        }
        return k == 0 ? 0 : (k * 4 - 1) / 3;
    }
};

// The most output gathered from verbatim records before it is handed on; a verbatim record is
// far shorter, so the buffer reserved for it is never outgrown.
constexpr std::size_t k_output_piece = 1 << 16;

// The plain text of `cell`, or nullopt when it does not decrypt under the pass's key.
std::optional<std::string> decrypt_cell(PassKey& key, std::string_view cell) {
    // Once the key is settled, a cell too short to carry k bytes of Base64, or any cell when
    // the key did not load, cannot decrypt: it is not even decoded.
    if (key.tried && (key.key == nullptr || cell.size() * 3 < key.k * 4)) {
        return std::nullopt;
    }
    std::optional<std::string> ciphertext = decode_value(cell);
    if (!ciphertext) {
        return std::nullopt;
    }
    EVP_PKEY* const pkey = key.get();
    if (pkey == nullptr || ciphertext->size() != key.k) {
        return std::nullopt;
    }
    return decrypt_value(pkey, *ciphertext);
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

// A column as it is matched from one snapshot to the next: its header name and which column of
// that name it is (0 for the first); a column past the header's end has no name and is matched
// by its position after the header's last column.
struct ColumnKey {
    std::optional<std::string> name;
    std::size_t nth = 0;
    auto operator<=>(const ColumnKey&) const = default;
};

// The keys of the columns a header names, in order.
std::vector<ColumnKey> column_keys(const CsvRecord& header) {
    std::vector<ColumnKey> keys;
    std::map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = header.field(i);
        keys.push_back({std::string(name), seen[name]++});
    }
    return keys;
}

ColumnKey key_of(const std::vector<ColumnKey>& keys, std::size_t column) {
    return column < keys.size() ? keys[column] : ColumnKey{std::nullopt, column - keys.size()};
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
ValueEncryptor load_cell_key(const std::string& pbkf) {
    ValueEncryptor key(pbkf);
    if (key.modulus_bytes() < k_min_value_key_bytes || key.modulus_bytes() > k_max_value_key_bytes) {
        fail("cannot encrypt cells for public key '" + pbkf + "': its modulus is " +
             std::to_string(key.modulus_bytes() * 8) + " bits long; cells are encrypted only for keys of " +
             std::to_string(k_min_value_key_bytes * 8) + " to " + std::to_string(k_max_value_key_bytes * 8) +
             " bits");
    }
    return key;
}

// The encrypted value of a cell; `where` names the file, record and column should it be too long.
template <typename Where>
std::string encrypt_cell(ValueEncryptor& key, std::string_view cell, const Where& where) {
    if (cell.size() > key.longest_text()) {
        fail(where() + ": the text is " + std::to_string(cell.size()) + " bytes long, and a value under public key '" +
             key.filename() + "' holds at most " + std::to_string(key.longest_text()));
    }
    return key.encrypt(cell);
}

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

// Lengths of the ciphertexts the cells of the last snapshot may hold, by column, before the key
// tells which length is a value's.
struct PossibleValues {
    std::vector<ColumnKey> keys;
    std::vector<std::vector<std::size_t>> lengths;  // by column: distinct lengths in [64, 2048] bytes
    std::string first;                               // record and column of the first such cell
};

PossibleValues find_possible_values(std::string_view last_snapshot, const std::string& ledger_filename) {
    PossibleValues found;
    CsvReader input(last_snapshot, "the last snapshot in '" + ledger_filename + "'", SIZE_MAX);
    CsvRecord record;
    if (!input.read_record(record)) {
        return found;
    }
    found.keys = column_keys(record);
    for (std::size_t number = 2; input.read_record(record); ++number) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            const std::string_view cell = record.field(i);
            if (cell.size() * 3 < k_min_value_key_bytes * 4) {
                continue;
            }
            const std::optional<std::string> bytes = decode_value(cell);
            if (!bytes || bytes->size() < k_min_value_key_bytes || bytes->size() > k_max_value_key_bytes) {
                continue;
            }
            if (found.lengths.size() <= i) {
                found.lengths.resize(i + 1);
            }
            std::vector<std::size_t>& lengths = found.lengths[i];
            if (std::find(lengths.begin(), lengths.end(), bytes->size()) == lengths.end()) {
                lengths.push_back(bytes->size());
            }
            if (found.first.empty()) {
                found.first = "record " + std::to_string(number) + ", " + column_label(found.keys, i);
            }
        }
    }
    return found;
}

}  // namespace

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

void decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output) {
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
}

void decrypt_cells(const std::string& skf, CsvReader& input, AtomicFile& output) {
    decrypt_cells(skf, input, [&output](std::string_view bytes) { output.write(bytes); });
}

int decrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& skf) {
    // The input is opened first: when it cannot be, no output is created. The output replaces its
    // file only once the pass is complete, so the input may be the same file.
    CsvReader input(infilename);
    AtomicFile output(outfilename, FileAccess::ordinary, "CSV file");
    decrypt_cells(skf, input, output);
    output.commit();
    return 0;
}

int encrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& columns,
                const std::string& pbkf) {
    // Everything that can be refused before the pass is, before the output is created.
    const std::vector<std::string> names = column_list(columns);
    CsvReader input(infilename);
    ValueEncryptor key = load_cell_key(pbkf);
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
    CsvRecord record;
    CsvRecord row;
    for (std::size_t number = 2; input.read_record(record); ++number) {
        row.clear();
        for (std::size_t i = 0; i < record.size(); ++i) {
            const std::string_view cell = record.field(i);
            if (i < chosen.size() && chosen[i] && !cell.empty() && !key.is_value(cell)) {
                const auto where = [&] {
                    return "cannot encrypt '" + infilename + "' record " + std::to_string(number) + ", " +
                           column_label(keys, i);
                };
                row.add_field(encrypt_cell(key, cell, where));
            } else {
                row.add_field(cell);
            }
        }
        append_csv_record(bytes, row);
        if (bytes.size() >= k_output_piece) {
            output.write(bytes);
            bytes.clear();
        }
    }
    output.write(bytes);
    output.commit();
    return 0;
}

std::string seal_snapshot(std::string snapshot, std::string_view last_snapshot, const std::string& csv_filename,
                          const std::string& ledger_filename, const std::string& pbkf,
                          std::vector<EncryptedColumn>& encrypted) {
    const PossibleValues possible = find_possible_values(last_snapshot, ledger_filename);
    if (possible.first.empty()) {
        return snapshot;
    }
    std::optional<ValueEncryptor> key;
    try {
        key.emplace(pbkf);
    } catch (const std::runtime_error& e) {
        fail("cannot update ledger '" + ledger_filename + "': its last snapshot may hold an encrypted value (" +
             possible.first + "), and the public key that tells cannot be read: " + e.what());
    }
    std::set<ColumnKey> sealed;
    for (std::size_t i = 0; i < possible.lengths.size(); ++i) {
        const std::vector<std::size_t>& lengths = possible.lengths[i];
        if (std::find(lengths.begin(), lengths.end(), key->modulus_bytes()) != lengths.end()) {
            sealed.insert(key_of(possible.keys, i));
        }
    }
    if (sealed.empty()) {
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
            if (is_sealed[i] == 0 || cell.empty() || key->is_value(cell)) {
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

}  // namespace qf
