// Re-encrypting a snapshot's values for a new key, record by record, in the order they stand.
#include "formats/rekey_pass.hpp"

#include "common/error.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "formats/cell_pass.hpp"
#include "formats/csv.hpp"

#include <optional>
#include <vector>

namespace qf {

std::string rekey_snapshot(std::string_view snapshot, EVP_PKEY* old_private, ValueEncryptor& new_key,
                           const std::string& description, std::size_t& cells) {
    const std::size_t k = modulus_bytes(old_private);
    const std::size_t length = (k + 2) / 3 * 4;
    CsvReader input(snapshot, description, SIZE_MAX);
    CsvRecord record;
    std::vector<FieldSpan> spans;
    std::vector<ColumnKey> keys;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t number = 1; input.read_record(record, spans); ++number) {
        if (number == 1) {
            keys = column_keys(record);
            continue;
        }
        for (std::size_t i = 0; i < record.size(); ++i) {
            const std::string_view cell = record.field(i);
            if (cell.size() != length) {
                continue;
            }
            const std::optional<std::string> ciphertext = decode_base64_canonical(cell);
            if (!ciphertext || ciphertext->size() != k) {
                continue;
            }
            std::optional<std::string> plain = decrypt_value(old_private, *ciphertext);
            if (!plain) {
                fail(description + ", record " + std::to_string(number) + ", " + column_label(keys, i) +
                     ": the value does not open with the current private key, so it cannot be moved to the new one");
            }
            const std::string value = new_key.encrypt(*plain);
            wipe(*plain);
            out.append(snapshot, copied, spans[i].begin - copied);
            out += value;
            copied = spans[i].end;
            ++cells;
        }
    }
    out.append(snapshot, copied);
    return out;
}

}  // namespace qf
