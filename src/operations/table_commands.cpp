#include "operations/table_commands.hpp"

#include "crypto/keys.hpp"
#include "common/ossl.hpp"
#include "crypto/value_cipher.hpp"

#include <cstdint>
#include <exception>
#include <optional>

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

}  // namespace qf
