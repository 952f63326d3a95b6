#pragma once
// The cell pass over a CSV text: every cell that decrypts under a private key replaced by its plain
// text, and the plain cells of the columns that hold encrypted values encrypted for a public key.

#include "common/files.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/csv.hpp"

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Cells that a pass left encrypted because its private key file did not load or fits none of them:
// counted only while no cell has decrypted, so `cells` is 0 once the key opened one.
// A pass that wrote a file also says whether holding decrypted values narrowed that file's mode.
struct StillEncrypted {
    std::string key_file;
    std::size_t cells = 0;     // cells that read as encrypted values and stayed as they are
    bool key_loaded = false;  // the key file loaded, but opened none of them
    std::size_t decrypted = 0;  // cells the pass opened
    std::string narrowed_file;           // the file written owner-only in place of a wider mode
    std::optional<unsigned> narrowed_from;  // that mode
};

// The name of an output that goes to standard output: the pass's bytes are then held for the front end.
inline constexpr std::string_view k_standard_output = "-";

// How a cell pass runs: the threads its RSA operations use (1: all on the calling thread, none
// created), and where it tells of the records it has done. Output is the same for any number.
struct CellWork {
    unsigned threads = 1;
    ProgressSink progress;
    std::size_t total_records = 0;  // records the pass will read, for its progress; 0 when not known
};

// Records in flight per thread of a cell pass: enough to keep every thread busy, few enough to keep memory small.
inline constexpr std::size_t k_records_in_flight = 8;

// Receives the output of a cell pass in order, in pieces of one or more whole records.
using CsvSink = std::function<void(std::string_view)>;

// The most output gathered from verbatim records before it is handed on; a verbatim record is
// far shorter, so the buffer reserved for it is never outgrown.
inline constexpr std::size_t k_output_piece = 1 << 16;

// Writes every record of `input` to `output`, with each field that decrypts under the private key
// file `skf` replaced by its plain text and every other field as it was read. The key is loaded at
// most once, at the first field that decodes as Base64; when it does not load, every field stays
// as it is. Fails only when reading `input` or writing `output` fails. Until the key is settled,
// each record is handed on before the next one is read.
StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, const CsvSink& output,
                             const CellWork& work = {});

// decrypt_cells writing to a file being replaced; the caller commits it.
StillEncrypted decrypt_cells(const std::string& skf, CsvReader& input, AtomicFile& output, const CellWork& work = {});

// Makes `output` (named `name`) owner-only when the pass `left` describes decrypted a cell, and
// notes in `left` a wider mode that this narrowed.
void keep_decrypted_private(AtomicFile& output, const std::string& name, StillEncrypted& left);

// decrypt_cells into `csv_filename`, replaced atomically, or, when it is k_standard_output, into
// `held` for the front end to print. A file that receives a decrypted value is owner-only (0600).
StillEncrypted write_decrypted_csv(const std::string& skf, CsvReader& input, const std::string& csv_filename,
                                   std::string& held, const CellWork& work = {});

// Writes the snapshot text `snapshot` to `csv_filename` (or `held`) as write_decrypted_csv does;
// `description` names the snapshot in diagnostics. A snapshot that cannot be read fails before the
// file is touched.
StillEncrypted write_decrypted_snapshot(const std::string& skf, std::string_view snapshot,
                                        const std::string& description, const std::string& csv_filename,
                                        std::string& held, const CellWork& work = {});

// Decrypts records one at a time as decrypt_cells does, under the private key file `skf`, loaded
// once at the first field that decodes as Base64; when it does not load, every field stays as it is.
// Several threads may decrypt at once, each with a context of its own.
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
    // The cells left encrypted so far, as decrypt_cells counts them.
    StillEncrypted still_encrypted() const;
    // Whether the key is settled (loaded or not): until then, records are decrypted one at a time, in
    // order, for the key to be read at the same field as by a single thread.
    bool settled() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// A column as it is matched from one snapshot to the next: its header name and which column of
// that name it is (0 for the first); a column past the header's end has no name and is matched
// by its position after the header's last column.
struct ColumnKey {
    std::optional<std::string> name;
    std::size_t nth = 0;
    auto operator<=>(const ColumnKey&) const = default;
};

// A UTF-8 byte order mark, which a header's first name is read without.
inline constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";

// The keys of the columns a header names, in order, a leading byte order mark left out.
std::vector<ColumnKey> column_keys(const CsvRecord& header);

// "column 3 'card'", or "column 7" past the header's end; `column` counts from 0.
std::string column_label(const std::vector<ColumnKey>& keys, std::size_t column);

// The public key of a pass that encrypts cells, with a modulus whose values update recognises;
// its warning goes to `warn`.
ValueEncryptor load_cell_key(const std::string& pbkf, const Warn& warn);

// The encrypted value of a cell; `where` names the file, record and column should it be too long.
template <typename Where>
std::string encrypt_cell(ValueEncryptor& key, std::string_view cell, const Where& where) {
    if (cell.size() > key.longest_text()) {
        fail(where() + ": the text is " + std::to_string(cell.size()) + " bytes long, and a value under public key '" +
             key.filename() + "' holds at most " + std::to_string(key.longest_text()));
    }
    return key.encrypt(cell);
}

// A record read by a pass that encrypts cells, with the values the pass made for it.
struct SealedRecord {
    std::size_t number = 0;  // in its file, the header being record 1
    CsvRecord record;
    std::vector<FieldSpan> spans;                    // where each field stands in the input
    std::vector<std::string> values;  // by field: its encrypted value, or empty where it stays (no value is empty)
};

// Reads the records of `input` that follow its header, numbered from 2, and encrypts for `key` each
// field of a column `chosen` names (counting from 0) that is neither empty nor already a value
// (`is_value`); hands each record to `consume` in order. The RSA operations run on work.threads threads.
// A text too long for a value fails, `where(number, column)` naming its cell; the key is checked
// (check_key) at the first cell to encrypt, after that cell's length. `chosen`, `is_value` and `where` may run
// on any thread; the first failure in input order is the one thrown.
void encrypt_cells(ValueEncryptor& key, CsvReader& input, const std::function<bool(std::size_t)>& chosen,
                   const std::function<bool(std::string_view)>& is_value,
                   const std::function<std::string(std::size_t, std::size_t)>& where,
                   const std::function<void(SealedRecord&)>& consume, const CellWork& work = {});

// A column whose cells a pass encrypted: its header name, its position (1 for the first) and
// how many of its cells were encrypted.
struct EncryptedColumn {
    std::string name;
    std::size_t position = 0;
    std::size_t cells = 0;
};

// Hands `output`, in order, the snapshot an update stores for the working CSV text `snapshot` (read
// from `csv_filename`): every non-empty cell of the `sealed` columns (keyed as its header names them)
// that is not already a value for `key` encrypted for it; every other byte as it is. With no sealed
// column or no key, that is `snapshot` unchanged. The columns encrypted are added to `encrypted`.
// Fails, naming the file, record and column, when a text is too long for a value, possibly after
// some of the output has gone out. The RSA operations run on work.threads threads; the output is the
// same for any number.
void seal_snapshot(std::string_view snapshot, const std::set<ColumnKey>& sealed, ValueEncryptor* key,
                   const std::string& csv_filename, const std::string& ledger_filename,
                   std::vector<EncryptedColumn>& encrypted, const CsvSink& output, const CellWork& work = {});

}  // namespace qf
