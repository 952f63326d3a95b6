#pragma once
// Decryption of every cell of a CSV text that decrypts under a private key.

#include "common/files.hpp"
#include "formats/csv.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace qf
