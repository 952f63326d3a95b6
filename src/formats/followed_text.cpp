#include "formats/followed_text.hpp"

#include "common/huge_pages.hpp"
#include "formats/csv.hpp"

#include <algorithm>
#include <cstring>

namespace qf {
namespace {

// Records of the older text compared with a record kept, on each side of the one expected and
// after the place where the text left the older.
constexpr std::size_t k_records_sought = 32;
// A record kept that is still open past this many bytes or this many line ends is not looked for:
// the rest of the text is kept as it comes, so that reading it never goes over the same bytes
// more than a few times.
constexpr std::size_t k_longest_sought = std::size_t{1} << 16;
constexpr std::size_t k_line_ends_sought = 16;
// After this many records in a row not found again (a table sorted anew, say), only one record in
// k_records_skipped is looked for: the text still meets the older one again within the records
// sought, after an insertion or a change however long, and a rewritten text costs little.
constexpr std::size_t k_records_missed = 1024;
constexpr std::size_t k_records_skipped = 16;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The bytes of `text` up to and with its first line end, or all of them.
std::size_t line_length(std::string_view text) {
    const std::size_t line_end = text.find_first_of("\r\n");
    return line_end == std::string_view::npos ? text.size() : line_end + 1;
}

}  // namespace

TextPieces TextPieces::of(std::string_view text) {
    TextPieces t;
    if (!text.empty()) {
        t.pieces.push_back(text);
    }
    t.size = text.size();
    return t;
}

void TextPieces::join() {
    if (pieces.size() <= 1) {
        return;
    }
    auto whole = std::make_unique<std::string>();
    whole->reserve(size);
    for (const std::string_view piece : pieces) {
        whole->append(piece);
    }
    owned = std::move(whole);
    pieces.assign(1, std::string_view(*owned));
}

FollowedText::FollowedText(std::string_view older, std::size_t room)
    : older_(older), kept_(std::make_unique<std::string>()) {
    reserve_huge(*kept_, room);
}

std::size_t FollowedText::record_end(std::size_t index) {
    while (ends_.size() <= index) {
        const std::size_t from = ends_.empty() ? 0 : ends_.back();
        if (from >= older_.size()) {
            return std::string_view::npos;
        }
        ends_.push_back(csv_record_end(older_, from));
    }
    return ends_[index];
}

void FollowedText::push_run(bool older, std::size_t begin, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (older && !runs_.empty() && runs_.back().older && runs_.back().begin + runs_.back().size == begin) {
        runs_.back().size += size;
        return;
    }
    runs_.push_back({older, begin, size});
}

void FollowedText::add(std::string_view piece) {
    size_ += piece.size();
    take(piece);
}

void FollowedText::take(std::string_view piece) {
    while (!piece.empty()) {
        bool just_left = false;
        if (following_) {
            const std::size_t n = std::min(piece.size(), older_.size() - at_);
            const char* const expected = older_.data() + at_;
            const std::size_t same = std::memcmp(piece.data(), expected, n) == 0
                                         ? n
                                         : static_cast<std::size_t>(
                                               std::mismatch(piece.data(), piece.data() + n, expected).first -
                                               piece.data());
            at_ += same;
            piece.remove_prefix(same);
            if (piece.empty()) {
                return;
            }
            diverge(at_);
            just_left = true;
        }
        if (settled_) {
            kept_->append(piece);
            return;
        }
        // Kept a line at a time: a record found again then hands back at most the bytes after it
        // in that line, and the rest of the piece is followed without a copy. A record can end
        // only at a line end, or at the byte after a CR.
        const std::size_t line = line_length(piece);
        const bool may_end = just_left || is_line_end(piece[line - 1]) || (!kept_->empty() && kept_->back() == '\r');
        kept_->append(piece.substr(0, line));
        piece.remove_prefix(line);
        std::string rest;
        if (may_end && cut_records(rest)) {
            take(rest);
        }
    }
}

void FollowedText::diverge(std::size_t at) {
    // The run alike ends at the last record of the older text that the bytes alike settle: one that
    // ends before `at`, or at `at` in LF short of the older's end (a record ending in CR is settled
    // by the byte after it, one left open by the end of the older text).
    std::size_t end = settled_end_;
    std::size_t record = run_record_;
    for (;;) {
        const std::size_t next = record_end(record);
        if (next == std::string_view::npos ||
            !(next < at || (next == at && next < older_.size() && older_[next - 1] == '\n'))) {
            break;
        }
        end = next;
        ++record;
    }
    push_run(true, run_begin_, end - run_begin_);
    following_ = false;
    kept_begin_ = record_at_ = kept_->size();
    kept_->append(older_.substr(end, at - end));
    left_at_ = expected_ = record;
    line_ends_ = 0;
}

bool FollowedText::cut_records(std::string& rest) {
    for (;;) {
        const std::string_view pending(kept_->data() + record_at_, kept_->size() - record_at_);
        if (pending.empty()) {
            return false;
        }
        // A record is complete once a byte follows it: only then is its end settled.
        const std::size_t end = csv_record_end(pending, 0);
        if (end >= pending.size()) {
            settled_ = pending.size() > k_longest_sought || ++line_ends_ > k_line_ends_sought;
            return false;
        }
        line_ends_ = 0;
        std::size_t found = 0;
        const std::size_t missed = expected_ - left_at_;
        if ((missed < k_records_missed || missed % k_records_skipped == 0) && find_again(pending.substr(0, end), found)) {
            rest.assign(pending.substr(end));
            push_run(false, kept_begin_, record_at_ - kept_begin_);
            kept_->resize(record_at_);
            following_ = true;
            run_begin_ = record_begin(found);
            settled_end_ = at_ = record_end(found);
            run_record_ = found + 1;
            return true;
        }
        record_at_ += end;
        ++expected_;
    }
}

bool FollowedText::find_again(std::string_view record, std::size_t& index) {
    const auto alike = [&](std::size_t i) {
        const std::size_t end = record_end(i);
        if (end == std::string_view::npos) {
            return false;
        }
        const std::size_t begin = record_begin(i);
        return end - begin == record.size() && std::memcmp(older_.data() + begin, record.data(), record.size()) == 0;
    };
    const auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (alike(i)) {
                index = i;
                return true;
            }
        }
        return false;
    };
    // The record a change replaced, then those the text goes on with after records inserted,
    // then those around the one expected (records removed or moved).
    return look(expected_, expected_ + 1) || look(left_at_, left_at_ + k_records_sought) ||
           look(expected_ > k_records_sought ? expected_ - k_records_sought : 0, expected_ + k_records_sought);
}

TextPieces FollowedText::finish() {
    if (following_) {
        push_run(true, run_begin_, at_ - run_begin_);
    } else {
        push_run(false, kept_begin_, kept_->size() - kept_begin_);
    }
    TextPieces text;
    text.size = size_;
    const std::string_view kept(*kept_);
    for (const Run& run : runs_) {
        text.pieces.push_back((run.older ? older_ : kept).substr(run.begin, run.size));
    }
    text.owned = std::move(kept_);
    return text;
}

}  // namespace qf
