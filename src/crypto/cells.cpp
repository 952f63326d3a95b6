#include "crypto/cells.hpp"

#include "crypto/keys.hpp"
#include "crypto/ossl.hpp"
#include "crypto/value_cipher.hpp"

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
};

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

}  // namespace

void decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output) {
    PassKey key{skf};
    CsvRecord record;
    CsvRecord row;
    std::string bytes;
    const WipeOnExit wipe_row{row.bytes};
    const WipeOnExit wipe_bytes{bytes};
    while (input.read_record(record)) {
        row.clear();
        for (std::size_t i = 0; i < record.size(); ++i) {
            const std::string_view cell = record.field(i);
            std::optional<std::string> plain = decrypt_cell(key, cell);
            if (plain) {
                row.add_field(*plain);
                wipe(*plain);
            } else {
                row.add_field(cell);
            }
        }
        bytes.clear();
        append_csv_record(bytes, row);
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
