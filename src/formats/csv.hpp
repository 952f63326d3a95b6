#pragma once
// The one CSV dialect the tool reads and writes: comma delimiter, double-quote quoting with
// doubled quotes inside, no escape character, nothing trimmed, UTF-8 text, no line-end
// translation. Reading is lenient; writing puts CR LF after every record and quotes a field
// only when it must.

#include "common/files.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The most characters (code points) a field may hold; a longer field is a read failure.
inline constexpr std::size_t k_max_field_chars = 131072;

// Bytes read from a file at a time.
inline constexpr std::size_t k_csv_read_chunk = 1 << 16;

// One record: its fields stored back to back in one buffer, so that reading the next record
// into the same object reuses the memory.
struct CsvRecord {
    std::string bytes;              // the fields' bytes, concatenated
    std::vector<std::size_t> ends;  // end offset in `bytes` of each field

    std::size_t size() const { return ends.size(); }
    std::string_view field(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void clear() {
        bytes.clear();
        ends.clear();
    }
    void add_field(std::string_view field) {
        bytes.append(field);
        ends.push_back(bytes.size());
    }
};

// Where a field stands in the input: from its first byte (an opening quote included) to the
// byte after its last, as offsets from the start of the input.
struct FieldSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Reads records one at a time from a file (in chunks) or from text in memory. Input is checked
// to be well-formed UTF-8 as it is read. A record ends at CR LF, a lone LF or a lone CR outside
// quotes; quoted fields keep commas, quotes (written twice) and line ends exactly; characters
// after a closing quote join the field; a quote inside an unquoted field is ordinary; a quote
// left open at the end takes the rest of the input; an empty line is a record with no fields.
struct CsvReader {
    // Opens the file `path` for reading; fails when it cannot be opened or is a directory.
    explicit CsvReader(const std::string& path, std::size_t chunk = k_csv_read_chunk);
    // Reads `text`, which must outlive the reader; `description` names it in diagnostics,
    // e.g. "the last snapshot in 'demo.qfl'". A field longer than `max_field_chars` is a failure.
    CsvReader(std::string_view text, std::string description, std::size_t max_field_chars = k_max_field_chars);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // Replaces `record` with the next record and returns true, or returns false at the end of
    // the input. Fails on input that is not well-formed UTF-8, on a field longer than
    // k_max_field_chars characters and on a read error, naming the source and the line.
    bool read_record(CsvRecord& record);

    // read_record that also puts where each field stands in the input into `spans`, one per field.
    bool read_record(CsvRecord& record, std::vector<FieldSpan>& spans);

    // Takes the next record when append_csv_record would write it back as it was read, and it
    // is at most `longest` bytes long and lies whole in the input read so far: puts its text
    // without the line end into `text` (valid until the next read) and returns true. The caller
    // may then copy the text and CR LF without splitting the record into fields. Otherwise
    // returns false and takes nothing. Fails as read_record does.
    bool read_verbatim_record(std::string_view& text, std::size_t longest);

    // Where the next record starts, as an offset from the start of the input.
    std::size_t offset() const { return base_ + pos_; }

private:
    bool fill();
    void read_more();
    void take_new_bytes();
    void append_to_field(CsvRecord& record, const char* from, std::size_t n);
    void append_quoted_run(CsvRecord& record, const char* from, std::size_t n);
    [[noreturn]] void fail_invalid_utf8() const;
    void end_field(CsvRecord& record);

    std::string path_;         // file name, empty for text in memory
    std::string description_;  // the source as named in diagnostics
    FileDescriptor file_;
    std::string buffer_;  // file input; unused for text in memory
    const char* data_ = nullptr;
    std::size_t pos_ = 0;    // next byte to parse
    std::size_t base_ = 0;   // offset in the input of data_[0]
    std::vector<FieldSpan>* spans_ = nullptr;  // where read_record notes fields' places, if anywhere
    std::size_t end_ = 0;    // end of the bytes checked as UTF-8
    std::size_t avail_ = 0;  // end of the bytes read
    std::size_t chunk_ = 0;
    std::size_t max_field_chars_ = k_max_field_chars;
    bool eof_ = false;
    bool invalid_at_end_ = false;  // the byte at end_ is not well-formed UTF-8
    std::size_t line_ = 1;         // line of the next byte, for diagnostics
    bool after_cr_ = false;        // the last byte of a quoted run was CR
    std::size_t field_start_ = 0;  // offset of the current field in the record's bytes
    std::size_t field_line_ = 1;
    std::size_t field_counted_ = 0;  // bytes of the field whose characters are counted
    std::size_t field_chars_ = 0;
};

// The end of the record that a CsvReader reads from `text` starting at `i`: just past its line
// end, or the end of `text`.
std::size_t csv_record_end(std::string_view text, std::size_t i);

// The number of records that a CsvReader reads from `text`, found without splitting fields;
// the field length limit is not checked.
std::size_t count_csv_records(std::string_view text);

// count_csv_records of a text handed over in pieces, cut anywhere, as they come.
class CsvRecordCounter {
public:
    void add(std::string_view piece);
    std::size_t count() const { return count_; }

private:
    enum class State : unsigned char { record_start, field_start, bare, quoted, quote_in_quoted, after_cr };
    State state_ = State::record_start;
    std::size_t count_ = 0;
};

// Appends one field of a record as append_csv_record writes it: bare, or quoted when it must be.
void append_csv_field(std::string& out, std::string_view field);

// Appends a record of `count` fields, field i being field_at(i), as append_csv_record writes it.
template <typename FieldAt>
void append_csv_fields(std::string& out, std::size_t count, const FieldAt& field_at) {
    if (count == 1 && field_at(0).empty()) {
        out += "\"\"\r\n";  // a record of one empty field, told from an empty line
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += ',';
        }
        append_csv_field(out, field_at(i));
    }
    out += "\r\n";
}

// Appends `record` in the dialect: fields joined by commas, a field holding a comma, quote,
// CR or LF enclosed in quotes with its quotes written twice, every other field bare; a record
// of one empty field is written as two quotes; CR LF after the record.
void append_csv_record(std::string& out, const CsvRecord& record);

}  // namespace qf
