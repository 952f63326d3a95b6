#include "formats/csv.hpp"

#include "common/error.hpp"
#include "common/scan.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// The longest UTF-8 sequence less one: bytes a chunk may end with while a character is incomplete.
constexpr std::size_t k_max_held_back = 3;

// Characters of well-formed UTF-8: every byte that is not a continuation byte starts one.
std::size_t count_chars(const char* p, std::size_t n) {
    std::size_t continuation = 0;
    for (std::size_t i = 0; i < n; ++i) {
        continuation += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80 ? 1 : 0;
    }
    return n - continuation;
}

// Whether `n` bytes at `p` are the start of a sequence that needs more bytes than there are.
bool is_cut_short(const char* p, std::size_t n) {
    const auto lead = static_cast<unsigned char>(p[0]);
    const std::size_t needed = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                                : 0;
    return n < needed;
}

// The longest record read_verbatim_record takes. The bound keeps every field within
// k_max_field_chars and limits how far it looks ahead for a line end that is not there.
constexpr std::size_t k_longest_verbatim_record = 4096;

bool ends_bare_field(char c) { return c == ',' || c == '\r' || c == '\n'; }

// Whether the record `begin`..`end`, which holds no line end, is written back exactly as it
// reads: every quote in it is part of a quoted field that needs its quotes.
bool is_written_as_read(const char* begin, const char* end) {
    const char* from = begin;
    while (const auto* open = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)))) {
        // A quote inside a bare field is ordinary, and is written twice.
        if (open != begin && open[-1] != ',') {
            return false;
        }
        bool needed = false;  // the field holds a quote
        const char* close = open + 1;
        for (;;) {
            close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end - close)));
            if (close == nullptr) {
                return false;  // the field goes on past the line end
            }
            if (close + 1 == end || close[1] != '"') {
                break;
            }
            needed = true;
            close += 2;
        }
        // Characters after the closing quote join the field; needless quotes are dropped.
        if (close + 1 != end && close[1] != ',') {
            return false;
        }
        if (!needed && std::memchr(open + 1, ',', static_cast<std::size_t>(close - open - 1)) == nullptr) {
            return false;
        }
        from = close + 1;
    }
    return true;
}

bool needs_quotes(std::string_view field) {
    for (const char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace

CsvReader::CsvReader(const std::string& path, std::size_t chunk)
    : path_(path), description_("'" + path + "'"), chunk_(std::max<std::size_t>(chunk, 1)) {
    file_ = FileDescriptor::open(path, O_RDONLY, "read", "CSV file");
    struct stat st {};
    if (fstat(file_.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fail_errno("read CSV file", path, EISDIR);
    }
    buffer_.resize(chunk_ + k_max_held_back);
    data_ = buffer_.data();
}

CsvReader::CsvReader(std::string_view text, std::string description, std::size_t max_field_chars)
    : description_(std::move(description)),
      data_(text.data()),
      avail_(text.size()),
      max_field_chars_(max_field_chars),
      eof_(true) {
    take_new_bytes();
}

CsvReader::~CsvReader() = default;

// Checks the bytes read since the last check. A character cut by the end of a chunk waits
// for the next chunk; the parser never gets past the first byte that is not well-formed.
void CsvReader::take_new_bytes() {
    const std::size_t bad = find_invalid_utf8(std::string_view(data_ + end_, avail_ - end_));
    if (bad == std::string_view::npos) {
        end_ = avail_;
        return;
    }
    end_ += bad;
    if (!eof_ && is_cut_short(data_ + end_, avail_ - end_)) {
        return;
    }
    invalid_at_end_ = true;
}

void CsvReader::read_more() {
    // Everything before end_ is parsed; only a cut-short character is kept.
    const std::size_t kept = avail_ - end_;
    base_ += end_;
    std::memmove(buffer_.data(), buffer_.data() + end_, kept);
    pos_ = end_ = 0;
    avail_ = kept;
    const std::size_t n = file_.read_some(buffer_.data() + avail_, chunk_);
    if (n == 0) {
        eof_ = true;
    }
    avail_ += n;
    take_new_bytes();
}

// Makes at least one checked byte available at pos_; false at the end of the input.
bool CsvReader::fill() {
    for (;;) {
        if (pos_ < end_) {
            return true;
        }
        if (invalid_at_end_) {
            fail_invalid_utf8();
        }
        if (eof_) {
            return false;
        }
        read_more();
    }
}

void CsvReader::fail_invalid_utf8() const {
    fail("invalid UTF-8 at line " + std::to_string(line_) + " of " + description_);
}

void CsvReader::append_to_field(CsvRecord& record, const char* from, std::size_t n) {
    record.bytes.append(from, n);
    // Characters are never more than bytes, so counting starts once the bytes pass the limit.
    if (record.bytes.size() - field_start_ > max_field_chars_) {
        field_chars_ += count_chars(record.bytes.data() + field_counted_, record.bytes.size() - field_counted_);
        field_counted_ = record.bytes.size();
        if (field_chars_ > max_field_chars_) {
            fail("field longer than " + std::to_string(max_field_chars_) + " characters at line " +
                 std::to_string(field_line_) + " of " + description_);
        }
    }
}

// Quoted content may hold line ends, which count for the line numbers of diagnostics.
void CsvReader::append_quoted_run(CsvRecord& record, const char* from, std::size_t n) {
    if (n == 0) {
        return;
    }
    append_to_field(record, from, n);
    const auto crs = static_cast<std::size_t>(std::count(from, from + n, '\r'));
    const auto lfs = static_cast<std::size_t>(std::count(from, from + n, '\n'));
    std::size_t pairs = 0;
    if (lfs > 0 && (crs > 0 || after_cr_)) {
        pairs = after_cr_ && from[0] == '\n' ? 1 : 0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            pairs += from[i] == '\r' && from[i + 1] == '\n' ? 1 : 0;
        }
    }
    line_ += crs + lfs - pairs;
    after_cr_ = from[n - 1] == '\r';
}

bool CsvReader::read_record(CsvRecord& record) {
    record.clear();
    if (!fill()) {
        return false;
    }
    if (data_[pos_] != '\r' && data_[pos_] != '\n') {
        for (;;) {
            field_start_ = record.bytes.size();
            if (spans_ != nullptr) {
                spans_->push_back({base_ + pos_, 0});
            }
            field_counted_ = field_start_;
            field_chars_ = 0;
            field_line_ = line_;
            if (fill() && data_[pos_] == '"') {
                ++pos_;
                after_cr_ = false;
                bool open = true;
                while (open) {
                    if (!fill()) {
                        // A quote still open at the end of the input takes all the rest.
                        end_field(record);
                        return true;
                    }
                    const char* run = data_ + pos_;
                    const auto* quote = static_cast<const char*>(std::memchr(run, '"', end_ - pos_));
                    if (quote == nullptr) {
                        append_quoted_run(record, run, end_ - pos_);
                        pos_ = end_;
                        continue;
                    }
                    append_quoted_run(record, run, static_cast<std::size_t>(quote - run));
                    pos_ += static_cast<std::size_t>(quote - run) + 1;
                    if (fill() && data_[pos_] == '"') {
                        // `quote` may be gone with the previous chunk.
                        append_to_field(record, "\"", 1);
                        after_cr_ = false;
                        ++pos_;
                    } else {
                        open = false;
                    }
                }
            }
            // The bare part: the whole of an unquoted field, or what follows a closing quote.
            for (;;) {
                if (!fill()) {
                    end_field(record);
                    return true;
                }
                const char* run = data_ + pos_;
                const char* stop = run;
                const char* const limit = data_ + end_;
                while (stop < limit && !ends_bare_field(*stop)) {
                    ++stop;
                }
                append_to_field(record, run, static_cast<std::size_t>(stop - run));
                pos_ += static_cast<std::size_t>(stop - run);
                if (stop < limit) {
                    break;
                }
            }
            end_field(record);
            if (data_[pos_] != ',') {
                break;
            }
            ++pos_;
        }
    }
    // A line end: CR LF, a lone LF or a lone CR (LF CR is two line ends).
    const char line_end = data_[pos_++];
    if (line_end == '\r' && fill() && data_[pos_] == '\n') {
        ++pos_;
    }
    ++line_;
    return true;
}

void CsvReader::end_field(CsvRecord& record) {
    record.ends.push_back(record.bytes.size());
    if (spans_ != nullptr) {
        spans_->back().end = base_ + pos_;
    }
}

bool CsvReader::read_record(CsvRecord& record, std::vector<FieldSpan>& spans) {
    spans.clear();
    spans_ = &spans;
    struct Forget {
        std::vector<FieldSpan>*& spans;
        ~Forget() { spans = nullptr; }
    } forget{spans_};
    return read_record(record);
}

bool CsvReader::read_verbatim_record(std::string_view& text, std::size_t longest) {
    if (!fill()) {
        return false;
    }
    longest = std::min(longest, k_longest_verbatim_record);
    const char* const begin = data_ + pos_;
    const char* const limit = data_ + end_;
    // A record of `longest` bytes and CR LF lies within the window.
    const std::size_t window = std::min(end_ - pos_, longest + 2);
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', window));
    const auto* cr = static_cast<const char*>(
        std::memchr(begin, '\r', lf != nullptr ? static_cast<std::size_t>(lf - begin) : window));
    const char* const stop = cr != nullptr ? cr : lf;
    // A CR ending the bytes read may be the first half of CR LF.
    if (stop == nullptr || (stop == cr && stop + 1 == limit) || static_cast<std::size_t>(stop - begin) > longest ||
        !is_written_as_read(begin, stop)) {
        return false;
    }
    const auto length = static_cast<std::size_t>(stop - begin);
    text = std::string_view(begin, length);
    pos_ += length + (stop == cr && stop[1] == '\n' ? 2 : 1);
    ++line_;
    return true;
}

std::size_t csv_record_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    // A line with neither quote nor CR is one record, ended by its LF.
    if (i >= n) {
        return n;
    }
    const auto* const line = text.data() + i;
    const auto* lf = static_cast<const char*>(std::memchr(line, '\n', n - i));
    const std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - line) : n - i;
    if (std::memchr(line, '"', length) == nullptr && std::memchr(line, '\r', length) == nullptr) {
        return lf != nullptr ? i + length + 1 : n;
    }
    bool field_start = true;
    while (i < n) {
        if (field_start && text[i] == '"') {
            // A quoted field runs to a quote that is not doubled; one left open takes the rest.
            ++i;
            for (;;) {
                const std::size_t quote = text.find('"', i);
                if (quote == std::string_view::npos) {
                    return n;
                }
                i = quote + 1;
                if (i < n && text[i] == '"') {
                    ++i;
                    continue;
                }
                break;
            }
            field_start = false;
            continue;
        }
        std::size_t stop = i;
        while (stop < n && text[stop] != ',' && text[stop] != '\n' && text[stop] != '\r') {
            ++stop;
        }
        if (stop == n) {
            return n;
        }
        i = stop + 1;
        if (text[stop] == ',') {
            field_start = true;
            continue;
        }
        if (text[stop] == '\r' && i < n && text[i] == '\n') {
            ++i;
        }
        return i;
    }
    return n;
}

void CsvRecordCounter::add(std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    // The next quote and the next CR at or after p (end: none), each looked for once per stretch.
    const char* quote = nullptr;
    const char* cr = nullptr;
    const auto next = [&](const char*& at, char c) {
        if (at == nullptr || at < p) {
            at = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
            at = at == nullptr ? end : at;
        }
        return at;
    };
    // The states follow csv_record_end: a record starts with its first byte, a quote opens a quoted
    // field only at a field's start, and a record ends at LF, CR LF or a lone CR outside quotes.
    while (p < end) {
        switch (state_) {
        case State::after_cr:
            state_ = State::record_start;
            p += *p == '\n' ? 1 : 0;
            break;
        case State::record_start:
            ++count_;
            state_ = State::field_start;
            break;
        case State::quoted: {
            const char* const closing = next(quote, '"');
            p = closing == end ? end : closing + 1;
            state_ = closing == end ? State::quoted : State::quote_in_quoted;
            break;
        }
        case State::quote_in_quoted:
            // A quote written twice stays in the field; any other byte follows the closing quote.
            if (*p == '"') {
                ++p;
                state_ = State::quoted;
            } else {
                state_ = State::bare;
            }
            break;
        case State::field_start:
            if (*p == '"') {
                ++p;
                state_ = State::quoted;
                break;
            }
            state_ = State::bare;
            break;
        case State::bare: {
            // Before the next quote or CR, every LF ends a record: those are counted at once.
            const char* const special = std::min(next(quote, '"'), next(cr, '\r'));
            const auto* const last_lf = static_cast<const char*>(memrchr(p, '\n', static_cast<std::size_t>(special - p)));
            if (last_lf != nullptr) {
                count_ += count_line_feeds(std::string_view(p, static_cast<std::size_t>(last_lf + 1 - p))) - 1;
                p = last_lf + 1;
                state_ = State::record_start;
            } else if (special == end) {
                state_ = end[-1] == ',' ? State::field_start : State::bare;
                p = end;
            } else if (*special == '\r') {
                p = special + 1;
                state_ = State::after_cr;
            } else {
                // A quote within a bare field is passed over; one after a comma opens a field.
                state_ = special != p && special[-1] == ',' ? State::quoted : State::bare;
                p = special + 1;
            }
            break;
        }
        }
    }
}

std::size_t count_csv_records(std::string_view text) {
    CsvRecordCounter counter;
    counter.add(text);
    return counter.count();
}

void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (std::size_t quote = field.find('"'); quote != std::string_view::npos; quote = field.find('"')) {
        out += field.substr(0, quote + 1);
        out += '"';
        field.remove_prefix(quote + 1);
    }
    out += field;
    out += '"';
}

void append_csv_record(std::string& out, const CsvRecord& record) {
    append_csv_fields(out, record.size(), [&record](std::size_t i) { return record.field(i); });
}

}  // namespace qf
