#pragma once
// Decryption of every cell of a CSV text that decrypts under a private key, and encryption of
// whole columns for a public key.

#include "common/files.hpp"
#include "formats/csv.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Receives the output of a cell pass in order, in pieces of one or more whole records.
using CsvSink = std::function<void(std::string_view)>;

// Writes every record of `input` to `output`, with each field that decrypts under the private key
// file `skf` replaced by its plain text and every other field as it was read. The key is loaded at
// most once, at the first field that decodes as Base64; when it does not load, every field stays
// as it is. Fails only when reading `input` or writing `output` fails.
void decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output);

// Decrypts records one at a time as decrypt_cells does, under the private key file `skf`, loaded
// once at the first field that decodes as Base64; when it does not load, every field stays as it is.
class CellDecryptor {
public:
    explicit CellDecryptor(const std::string& skf);
    ~CellDecryptor();
    CellDecryptor(const CellDecryptor&) = delete;
    CellDecryptor& operator=(const CellDecryptor&) = delete;

    // `record` with each field that decrypts replaced by its plain text: `scratch`, filled, when
    // any field decrypts, else `record` itself. The caller wipes `scratch`.
    const CsvRecord& decrypt(const CsvRecord& record, CsvRecord& scratch);
    // The longest record in which no cell can decrypt, as far as the key is settled (0 before).
    std::size_t longest_plain_record() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// decrypt_cells writing to a file being replaced; the caller commits it.
void decrypt_cells(const std::string& skf, CsvReader& input, AtomicFile& output);

// The decrypt_csv command: `infilename` to `outfilename` (replaced atomically) under the key `skf`. Returns 0.
int decrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& skf);

// A column whose cells a pass encrypted: its header name, its position (1 for the first) and
// how many of its cells were encrypted.
struct EncryptedColumn {
    std::string name;
    std::size_t position = 0;
    std::size_t cells = 0;
};

// The encrypt_csv command: copies `infilename` to `outfilename` (replaced atomically) as
// decrypt_csv copies it, with every non-empty cell below the header in the columns named in
// `columns` (comma-separated header names) that is not already an encrypted value encrypted
// for the public key `pbkf`. Fails, writing nothing, on an unknown or repeated name, an empty
// input, and a text too long for a value. Returns 0.
int encrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& columns,
                const std::string& pbkf);

// The snapshot an update stores for the working CSV text `snapshot` (read from `csv_filename`),
// given `last_snapshot`, the ledger's last one: a column holding an encrypted value below the
// header of `last_snapshot` (matched by header name, the n-th column of a name to the n-th) has
// every non-empty cell below the header of `snapshot` that is not already a value encrypted
// for `pbkf`; every other byte stays as it is. The key is looked for only when a cell of
// `last_snapshot` below the header reads as Base64 of 64 to 2048 bytes, the sizes of the
// ciphertexts of the RSA keys a value can be made with; `snapshot` is then returned unchanged
// and `pbkf` untouched. The columns encrypted are added to `encrypted`. Fails, naming the file,
// record and column, when the key cannot be read or a text is too long for a value.
std::string seal_snapshot(std::string snapshot, std::string_view last_snapshot, const std::string& csv_filename,
                          const std::string& ledger_filename, const std::string& pbkf,
                          std::vector<EncryptedColumn>& encrypted);

}  // namespace qf
