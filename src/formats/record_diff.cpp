// The record diff: the edit script comes from dtl (an O(NP) Myers diff), run between records that
// occur once on each side; this file finds those, groups the script into hunks and writes them.
#include "formats/record_diff.hpp"

#include "common/ossl.hpp"
#include "common/scan.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <exception>
#include <stdexcept>
#include <thread>

namespace qf {
namespace {

enum : std::uint8_t { k_same = 0, k_removed = 1, k_added = 2 };

// Whether two records' texts are the same; a record of one side is often a view of the very bytes
// of the other's (records followed in place), which need no look.
bool alike(std::string_view x, std::string_view y) {
    return x.size() == y.size() && (x.data() == y.data() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

// Compares a record of the old side (by index) with one of the new side, whole and exactly.
struct RecordCompare : dtl::Compare<std::uint32_t> {
    RecordCompare() = default;
    RecordCompare(const DiffSide* old_side, const DiffSide* new_side) : a(old_side), b(new_side) {}
    // dtl passes the old side's element first, also when it has swapped the sequences inside.
    bool impl(const std::uint32_t& x, const std::uint32_t& y) const override {
        return a->hashes[x] == b->hashes[y] && alike(a->record(x), b->record(y));
    }
    const DiffSide* a = nullptr;
    const DiffSide* b = nullptr;
};

// Keeps only the kind of each step of the edit script.
template <typename Step, typename Kinds>
struct KeepKinds : dtl::Storage<Step, Kinds> {
    explicit KeepKinds(Kinds& kinds) : dtl::Storage<Step, Kinds>(kinds) {}
    void operator()(const Step& step) const override {
        this->storedData_.push_back(step.second.type == dtl::SES_COMMON   ? k_same
                                    : step.second.type == dtl::SES_DELETE ? k_removed
                                                                          : k_added);
    }
};

// Appends the steps from a[a_begin, a_end) to b[b_begin, b_end), the shortest script dtl finds.
void append_gap(const DiffSide& a, const DiffSide& b, std::size_t a_begin, std::size_t a_end, std::size_t b_begin,
                std::size_t b_end, std::vector<std::uint8_t>& kinds) {
    if (a_begin == a_end || b_begin == b_end) {
        kinds.insert(kinds.end(), a_end - a_begin, k_removed);
        kinds.insert(kinds.end(), b_end - b_begin, k_added);
        return;
    }
    std::vector<std::uint32_t> old_records(a_end - a_begin);
    std::vector<std::uint32_t> new_records(b_end - b_begin);
    for (std::size_t i = 0; i < old_records.size(); ++i) {
        old_records[i] = static_cast<std::uint32_t>(a_begin + i);
    }
    for (std::size_t i = 0; i < new_records.size(); ++i) {
        new_records[i] = static_cast<std::uint32_t>(b_begin + i);
    }
    dtl::Diff<std::uint32_t, std::vector<std::uint32_t>, RecordCompare> diff(old_records, new_records,
                                                                             RecordCompare(&a, &b));
    old_records = {};
    new_records = {};
    diff.compose();
    diff.storeSES<std::vector<std::uint8_t>, KeepKinds>(kinds);
}

// The records of two sides' ranges grouped by their hash: an open-addressed table of the hashes of
// a's records, each with the chain of a's records and the chain of b's records that have it (b's
// records whose hash no record of a has are left out).
class HashGroups {
public:
    static constexpr std::uint32_t k_none = UINT32_MAX;
    struct Group {
        std::uint64_t hash = 0;
        std::uint32_t a_first = k_none;  // k_none: an empty slot
        std::uint32_t b_first = k_none;
    };

    HashGroups(const DiffSide& a, std::size_t a_begin, std::size_t a_end, const DiffSide& b, std::size_t b_begin,
               std::size_t b_end)
        : a_begin_(a_begin), b_begin_(b_begin), a_next_(a_end - a_begin, k_none), b_next_(b_end - b_begin, k_none) {
        std::size_t slots = 16;
        while (slots < (a_end - a_begin) + (a_end - a_begin) / 3) {
            slots *= 2;
        }
        slots_.resize(slots);
        for (std::size_t i = a_begin; i < a_end; ++i) {
            Group& group = slot(a.hashes[i]);
            group.hash = a.hashes[i];
            a_next_[i - a_begin] = group.a_first;
            group.a_first = static_cast<std::uint32_t>(i);
        }
        for (std::size_t j = b_begin; j < b_end; ++j) {
            Group& group = slot(b.hashes[j]);
            if (group.a_first != k_none) {
                b_next_[j - b_begin] = group.b_first;
                group.b_first = static_cast<std::uint32_t>(j);
            }
        }
    }
    const std::vector<Group>& slots() const { return slots_; }
    // The group of a hash that a record of a has.
    const Group& of(std::uint64_t hash) const { return slots_[place(hash)]; }
    std::uint32_t next_a(std::uint32_t i) const { return a_next_[i - a_begin_]; }
    std::uint32_t next_b(std::uint32_t j) const { return b_next_[j - b_begin_]; }
    bool single_a(const Group& group) const { return group.a_first != k_none && next_a(group.a_first) == k_none; }
    bool single_b(const Group& group) const { return group.b_first != k_none && next_b(group.b_first) == k_none; }

private:
    // Where the group of `hash` is, or the empty slot where it would go.
    std::size_t place(std::uint64_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
            if (slots_[at].a_first == k_none || slots_[at].hash == hash) {
                return at;
            }
        }
    }
    Group& slot(std::uint64_t hash) { return slots_[place(hash)]; }

    std::size_t a_begin_;
    std::size_t b_begin_;
    std::vector<Group> slots_;
    std::vector<std::uint32_t> a_next_;  // the next record of a with the same hash
    std::vector<std::uint32_t> b_next_;
};

// Pairs of records, one in a[a_begin, a_end) and one in b[b_begin, b_end), that occur exactly once
// on each side, as the longest chain in which both indices increase. They are certainly common to
// both sides, so the script can be found between them in small gaps: dtl's time and memory grow
// with the square of the differences it meets at once.
std::vector<std::pair<std::uint32_t, std::uint32_t>> unique_anchors(const DiffSide& a, const DiffSide& b,
                                                                     std::size_t a_begin, std::size_t a_end,
                                                                     std::size_t b_begin, std::size_t b_end) {
    const HashGroups groups(a, a_begin, a_end, b, b_begin, b_end);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (a index, b index), in order of a
    for (std::size_t i = a_begin; i < a_end; ++i) {
        const HashGroups::Group& group = groups.of(a.hashes[i]);
        if (groups.single_a(group) && groups.single_b(group) &&
            alike(a.record(group.a_first), b.record(group.b_first))) {
            pairs.emplace_back(group.a_first, group.b_first);
        }
    }
    // The longest increasing run of b indices, by patience sorting: tops[k] ends the best chain of k + 1.
    std::vector<std::uint32_t> tops;
    std::vector<std::uint32_t> before(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto below = [&](std::uint32_t top, std::uint32_t value) { return pairs[top].second < value; };
        const auto at = std::lower_bound(tops.begin(), tops.end(), pairs[i].second, below);
        before[i] = at == tops.begin() ? UINT32_MAX : *(at - 1);
        if (at == tops.end()) {
            tops.push_back(static_cast<std::uint32_t>(i));
        } else {
            *at = static_cast<std::uint32_t>(i);
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain;
    for (std::uint32_t i = tops.empty() ? UINT32_MAX : tops.back(); i != UINT32_MAX; i = before[i]) {
        chain.push_back(pairs[i]);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// The edit script from `a` to `b`, one kind per step, in order.
std::vector<std::uint8_t> edit_script(const DiffSide& a, const DiffSide& b) {
    const std::size_t m = a.size();
    const std::size_t n = b.size();
    std::size_t head = 0;
    while (head < m && head < n && a.hashes[head] == b.hashes[head] && alike(a.record(head), b.record(head))) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < m - head && tail < n - head && a.hashes[m - 1 - tail] == b.hashes[n - 1 - tail] &&
           alike(a.record(m - 1 - tail), b.record(n - 1 - tail))) {
        ++tail;
    }
    std::vector<std::uint8_t> kinds(head, k_same);
    std::size_t a_at = head;
    std::size_t b_at = head;
    if (head + tail < m && head + tail < n) {
        for (const auto& [a_index, b_index] : unique_anchors(a, b, head, m - tail, head, n - tail)) {
            append_gap(a, b, a_at, a_index, b_at, b_index, kinds);
            kinds.push_back(k_same);
            a_at = a_index + 1;
            b_at = b_index + 1;
        }
    }
    append_gap(a, b, a_at, m - tail, b_at, n - tail, kinds);
    kinds.insert(kinds.end(), tail, k_same);
    return kinds;
}

// "-3,2", "+4" or "-2,0" (an empty range names the record before it), as diff -u numbers lines.
std::string range_text(char sign, std::size_t first, std::size_t count) {
    std::string text(1, sign);
    text += std::to_string(count == 0 ? first : first + 1);
    if (count != 1) {
        text += "," + std::to_string(count);
    }
    return text;
}

// A context line (mark ' ') shows the record as compared: equal as stored, it is shown as stored.
void append_line(std::string& out, char mark, const DiffSide& side, std::size_t i) {
    out += mark;
    std::optional<std::string> shown;
    if (side.shown && mark != ' ') {
        shown = side.shown(i, side.record(i));
    }
    out += printable(shown ? std::string_view(*shown) : side.record(i));
    out += '\n';
}

// Appends the records of `text` as stored to `side`, each in the form append_csv_record writes it,
// and where each starts in `text` to `starts`, if given.
void read_stored_into(std::string_view text, const std::string& description, DiffSide& side,
                      std::vector<std::size_t>* starts = nullptr) {
    CsvReader input(text, description);
    CsvRecord record;
    std::string_view verbatim;
    for (;;) {
        const std::size_t at = input.offset();
        // A record of text in memory is taken in place, within `text`.
        if (input.read_verbatim_record(verbatim, SIZE_MAX)) {
            side.add_view(verbatim);
        } else if (input.read_record(record)) {
            side.add(record);
        } else {
            break;
        }
        if (starts != nullptr) {
            starts->push_back(at);
        }
    }
}

// Records enough for `text`: at most one per line, and counting lines costs no parse; a quoted
// field of many lines reserves no more than a record per eight bytes, shorter records grow the
// vectors.
std::size_t record_room(std::string_view text) { return std::min(count_line_feeds(text) + 1, text.size() / 8 + 16); }

// Whether `inner` lies within `outer`.
bool lies_within(std::string_view inner, std::string_view outer) {
    const std::less<const char*> before;
    return !before(inner.data(), outer.data()) && !before(outer.data() + outer.size(), inner.data() + inner.size());
}

// The indices of `ahead`'s records that `piece`, a part of its text, holds: none unless the piece
// begins where a record starts and ends where one starts or the text ends.
std::optional<std::pair<std::size_t, std::size_t>> records_ahead_in(const RecordsAhead* ahead, std::string_view piece) {
    if (ahead == nullptr || !ahead->side || !lies_within(piece, ahead->text)) {
        return std::nullopt;
    }
    const auto index = [&](std::size_t at) -> std::optional<std::size_t> {
        const auto found = std::lower_bound(ahead->starts.begin(), ahead->starts.end(), at);
        if (found == ahead->starts.end() ? at != ahead->text.size() : *found != at) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(found - ahead->starts.begin());
    };
    const auto from = static_cast<std::size_t>(piece.data() - ahead->text.data());
    const std::optional<std::size_t> first = index(from);
    const std::optional<std::size_t> last = index(from + piece.size());
    if (!first || !last) {
        return std::nullopt;
    }
    return std::make_pair(*first, *last);
}

// The records of the pieces `text`, each ending where a record ends, as stored, each in the form
// append_csv_record writes it; the pieces that `ahead` holds are taken from it.
DiffSide read_stored(const std::vector<std::string_view>& text, const std::string& description,
                     const RecordsAhead* ahead = nullptr) {
    DiffSide side;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> taken;
    std::size_t records = 0;
    for (const std::string_view piece : text) {
        taken.push_back(records_ahead_in(ahead, piece));
        records += taken.back() ? taken.back()->second - taken.back()->first : record_room(piece);
    }
    side.records.reserve(records);
    side.hashes.reserve(records);
    for (std::size_t p = 0; p < text.size(); ++p) {
        if (!taken[p]) {
            read_stored_into(text[p], description, side);
            continue;
        }
        for (std::size_t i = taken[p]->first; i < taken[p]->second; ++i) {
            // A record in place in the text is referred to; one rewritten is copied with the side.
            const std::string_view record = ahead->side->record(i);
            const bool in_place = lies_within(record, ahead->text);
            side.records.push_back(in_place ? record : std::string_view(side.owned.emplace_back(record)));
            side.hashes.push_back(ahead->side->hashes[i]);
        }
    }
    return side;
}

// For each record of `a` and of `b`, whether a record of the other side holds the same text: the
// records grouped by hash, and each record of a group met on both sides compared once, with the
// first of its text in its group.
void find_alike(const DiffSide& a, const DiffSide& b, std::vector<bool>& a_found, std::vector<bool>& b_found) {
    const HashGroups groups(a, 0, a.size(), b, 0, b.size());
    a_found.assign(a.size(), false);
    b_found.assign(b.size(), false);
    // The texts of one group, each with the sides it occurs on, and the record and text kind of each member.
    struct Kind {
        std::string_view text;
        bool sides[2];
    };
    struct Member {
        std::uint32_t index;
        std::uint32_t side;  // 0 for a, 1 for b
        std::size_t kind;
    };
    std::vector<Kind> kinds;
    std::vector<Member> members;
    for (const HashGroups::Group& group : groups.slots()) {
        if (group.a_first == HashGroups::k_none || group.b_first == HashGroups::k_none) {
            continue;  // one side only
        }
        kinds.clear();
        members.clear();
        const auto meet = [&](std::uint32_t index, std::uint32_t side) {
            const std::string_view t = side == 0 ? a.record(index) : b.record(index);
            std::size_t k = 0;
            while (k < kinds.size() && !alike(kinds[k].text, t)) {
                ++k;
            }
            if (k == kinds.size()) {
                kinds.push_back({t, {false, false}});
            }
            kinds[k].sides[side] = true;
            members.push_back({index, side, k});
        };
        for (std::uint32_t i = group.a_first; i != HashGroups::k_none; i = groups.next_a(i)) {
            meet(i, 0);
        }
        for (std::uint32_t j = group.b_first; j != HashGroups::k_none; j = groups.next_b(j)) {
            meet(j, 1);
        }
        for (const Member& m : members) {
            const Kind& kind = kinds[m.kind];
            if (kind.sides[0] && kind.sides[1]) {
                (m.side == 0 ? a_found : b_found)[m.index] = true;
            }
        }
    }
}

// The record `stored` (one record's text as stored) revealed, in the form append_csv_record writes it.
std::string reveal_text(std::string_view stored, const std::string& description, const RecordReveal& reveal) {
    CsvReader input(stored, description);
    CsvRecord record;
    CsvRecord scratch;
    const WipeOnExit wipe_scratch{scratch.bytes};
    input.read_record(record);
    std::string text;
    append_csv_record(text, reveal(record, scratch));
    text.resize(text.size() - 2);  // the CR LF that ends every record
    return text;
}

// Records revealed by one job of fill_side at most; a job stops sooner at k_records_per_job in all.
constexpr std::size_t k_reveals_per_job = 16;
constexpr std::size_t k_records_per_job = 1024;
// Jobs outstanding per thread.
constexpr std::size_t k_jobs_in_flight = 4;

// Records [begin, end) of a side, and the texts of those among them that were revealed, in order.
struct RevealJob {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::string> revealed;
};

// `side` from `stored`, which it takes: records found on the other side as stored, the others
// revealed, in order on the calling thread until `parallel` is ready, then on its threads.
void fill_side(DiffSide& stored, const std::vector<bool>& found, const std::string& description,
               const RecordReveal& reveal, const ParallelReveal& parallel, DiffSide& side) {
    // The side takes the stored records and their texts' storage, which stays in place, and puts
    // each record it reveals in the place of the stored one. A job reads only its own records,
    // which are put in place once it is done.
    side.owned = std::move(stored.owned);
    side.records = std::move(stored.records);
    side.hashes = std::move(stored.hashes);
    const auto put = [&side](std::size_t i, std::string revealed) {
        side.records[i] = side.owned.emplace_back(std::move(revealed));
        side.hashes[i] = std::hash<std::string_view>{}(side.records[i]);
    };
    const auto run_job = [&](char&, RevealJob& job) {
        for (std::size_t i = job.begin; i < job.end; ++i) {
            if (!found[i]) {
                job.revealed.push_back(reveal_text(side.record(i), description, reveal));
            }
        }
        return std::move(job);
    };
    const auto take = [&](RevealJob&& job) {
        std::size_t next = 0;
        for (std::size_t i = job.begin; i < job.end; ++i) {
            if (!found[i]) {
                put(i, std::move(job.revealed[next++]));
            }
        }
    };
    std::size_t at = 0;
    for (; at < side.size() && parallel.ready && !parallel.ready(); ++at) {
        if (!found[at]) {
            put(at, reveal_text(side.record(at), description, reveal));
        }
    }
    const unsigned threads = std::max(parallel.threads, 1u);
    OrderedPool<char, RevealJob, RevealJob> pool(threads, k_jobs_in_flight * threads, [] { return char{}; }, run_job,
                                                  take);
    RevealJob job;
    job.begin = at;
    std::size_t reveals = 0;
    for (; at < side.size(); ++at) {
        reveals += found[at] ? 0 : 1;
        if (reveals == k_reveals_per_job || at + 1 - job.begin == k_records_per_job || at + 1 == side.size()) {
            job.end = at + 1;
            pool.submit(std::move(job));
            job = RevealJob();
            job.begin = at + 1;
            reveals = 0;
        }
    }
    pool.finish();
    // A record found on the other side is shown as the side holds it, its stored text.
    side.shown = [found, description, reveal](std::size_t i, std::string_view record) -> std::optional<std::string> {
        if (!found[i]) {
            return std::nullopt;
        }
        return reveal_text(record, description, reveal);
    };
}


// Bytes at the start of `a` and `b` that are alike.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    constexpr std::size_t k_step = 4096;
    std::size_t i = 0;
    while (i + k_step <= n && std::memcmp(a.data() + i, b.data() + i, k_step) == 0) {
        i += k_step;
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Bytes at the end of `a` and `b` that are alike, at most `limit`.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
    constexpr std::size_t k_step = 4096;
    std::size_t i = 0;
    while (i + k_step <= limit &&
           std::memcmp(a.data() + a.size() - i - k_step, b.data() + b.size() - i - k_step, k_step) == 0) {
        i += k_step;
    }
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) {
        ++i;
    }
    return i;
}

// Bytes at the start of `a` and of the text `b` that are alike.
std::size_t common_prefix(std::string_view a, const TextPieces& b) {
    std::size_t at = 0;
    for (const std::string_view piece : b.pieces) {
        const std::size_t n = std::min(piece.size(), a.size() - at);
        // A piece that is a view of `a` at the same place is alike without a look.
        const std::size_t same = piece.data() == a.data() + at ? n : common_prefix(a.substr(at, n), piece.substr(0, n));
        at += same;
        if (same < piece.size()) {
            break;
        }
    }
    return at;
}

// Bytes at the end of `a` and of the text `b` that are alike, at most `limit`.
std::size_t common_suffix(std::string_view a, const TextPieces& b, std::size_t limit) {
    std::size_t i = 0;
    for (auto piece = b.pieces.rbegin(); piece != b.pieces.rend() && i < limit; ++piece) {
        const std::size_t n = std::min(piece->size(), limit - i);
        const std::string_view a_part = a.substr(a.size() - i - n, n);
        const std::string_view b_part = piece->substr(piece->size() - n);
        const std::size_t same = a_part.data() == b_part.data() ? n : common_suffix(a_part, b_part, n);
        i += same;
        if (same < piece->size()) {
            break;
        }
    }
    return i;
}

// The ends of the old text's records read forward from record starts, taken from the records
// read ahead where there are some.
class OldRecords {
public:
    OldRecords(std::string_view text, const RecordsAhead* ahead) : text_(text), ahead_(ahead) {}
    std::string_view text() const { return text_; }
    // The end of the record that starts at `at`.
    std::size_t end_from(std::size_t at) {
        if (ahead_ != nullptr && ahead_->side) {
            const std::vector<std::size_t>& starts = ahead_->starts;
            if (next_ >= starts.size() || starts[next_] != at) {
                next_ = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
            }
            if (next_ < starts.size() && starts[next_] == at) {
                ++next_;
                return next_ < starts.size() ? starts[next_] : text_.size();
            }
        }
        return csv_record_end(text_, at);
    }

private:
    std::string_view text_;
    const RecordsAhead* ahead_;
    std::size_t next_ = 0;  // the index in ahead_ of the record asked for next, as far as known
};

// The ends of a text's records read forward from record starts, piece by piece; a piece that is
// a view of the old text holds the old text's records.
class PieceRecords {
public:
    PieceRecords(const TextPieces& text, OldRecords old) : text_(text), old_(old) {}
    // The end of the record that starts at `at`, at or after the last one asked for.
    std::size_t end_from(std::size_t at) {
        while (piece_ < text_.pieces.size() && at >= start_ + text_.pieces[piece_].size()) {
            start_ += text_.pieces[piece_].size();
            ++piece_;
        }
        if (piece_ == text_.pieces.size()) {
            return text_.size;
        }
        const std::string_view piece = text_.pieces[piece_];
        if (lies_within(piece, old_.text())) {
            const auto in_old = static_cast<std::size_t>(piece.data() - old_.text().data());
            const std::size_t end = old_.end_from(in_old + at - start_);
            if (end - in_old <= piece.size()) {
                return start_ + end - in_old;
            }
        }
        return start_ + csv_record_end(piece, at - start_);
    }

private:
    const TextPieces& text_;
    OldRecords old_;
    std::size_t piece_ = 0;
    std::size_t start_ = 0;  // of piece_ in the text
};

// The pieces of `text` that lie within [from, to), both where records start.
std::vector<std::string_view> slice(const TextPieces& text, std::size_t from, std::size_t to) {
    std::vector<std::string_view> part;
    std::size_t start = 0;
    for (const std::string_view piece : text.pieces) {
        const std::size_t begin = std::max(from, start);
        const std::size_t end = std::min(to, start + piece.size());
        if (begin < end) {
            part.push_back(piece.substr(begin - start, end - begin));
        }
        start += piece.size();
    }
    return part;
}

// What two texts share at their ends as whole records, stored alike: old_text[0, head) and
// new_text[0, head) hold the same `head_records` records, and the last `tail` bytes of each the same
// `tail_records` records.
struct CommonEnds {
    std::size_t head = 0;
    std::size_t head_records = 0;
    std::size_t tail = 0;
    std::size_t tail_records = 0;
};

// The common ends of `a` and `b` less k_diff_context records at each for the diff's context. A
// record is common only where a reader takes it alike from both texts, and reading it can fail on
// neither: well-formed UTF-8 and no field over the limit (a record of at most k_max_field_chars bytes).
CommonEnds find_common_ends(std::string_view a, const TextPieces& b, const RecordsAhead* older) {
    OldRecords a_records(a, older);
    const std::size_t prefix = common_prefix(a, b);
    const bool equal = prefix == a.size() && prefix == b.size;
    // A record's last byte may be a CR whose LF follows: the byte after it must be alike too.
    std::vector<std::size_t> starts = {0};
    for (std::size_t at = 0; at < a.size();) {
        const std::size_t end = a_records.end_from(at);
        if ((end >= prefix && !equal) || end - at > k_max_field_chars) {
            break;
        }
        at = end;
        starts.push_back(at);
    }
    CommonEnds ends;
    const std::size_t head_records = starts.size() - 1;
    ends.head_records = head_records > k_diff_context ? head_records - k_diff_context : 0;
    ends.head = starts[ends.head_records];
    // The tail begins where both texts start a record at the same distance from their ends.
    const std::size_t room = std::min(a.size(), b.size) - starts.back();
    const std::size_t suffix = common_suffix(a, b, room);
    std::size_t i = starts.back();
    std::size_t j = starts.back();
    PieceRecords b_records(b, OldRecords(a, older));
    while (i < a.size() && j < b.size && !(a.size() - i == b.size - j && a.size() - i <= suffix)) {
        if (a.size() - i >= b.size - j) {
            i = a_records.end_from(i);
        } else {
            j = b_records.end_from(j);
        }
    }
    if (a.size() - i == b.size - j) {
        std::vector<std::size_t> tail_starts;
        for (std::size_t at = i; at < a.size();) {
            const std::size_t end = a_records.end_from(at);
            if (end - at > k_max_field_chars) {
                tail_starts.clear();
            } else {
                tail_starts.push_back(at);
            }
            at = end;
        }
        if (tail_starts.size() > k_diff_context) {
            ends.tail_records = tail_starts.size() - k_diff_context;
            ends.tail = a.size() - tail_starts[k_diff_context];
        }
    }
    if (!is_valid_utf8(a.substr(0, ends.head)) || !is_valid_utf8(a.substr(a.size() - ends.tail))) {
        return {};
    }
    return ends;
}

// The records of `text` (its first `head` bytes and last `tail` bytes), each as DiffSide holds it.
void for_each_common_record(std::string_view text, std::size_t head, std::size_t tail, const std::string& description,
                            const std::function<void(std::string_view)>& take) {
    std::string scratch;
    const auto run = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to;) {
            const std::size_t end = csv_record_end(text, at);
            std::string_view record = text.substr(at, end - at);
            if (record.find('"') == std::string_view::npos) {
                // Bare fields are written back as read, without the line end.
                while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
                    record.remove_suffix(1);
                }
                take(record);
            } else {
                CsvReader input(record, description);
                CsvRecord fields;
                input.read_record(fields);
                scratch.clear();
                append_csv_record(scratch, fields);
                scratch.resize(scratch.size() - 2);
                take(scratch);
            }
            at = end;
        }
    };
    run(0, head);
    run(text.size() - tail, text.size());
}

// Marks in `found` each record of `side` not yet found whose text is among `common`'s records.
void find_in_common(const DiffSide& side, std::vector<bool>& found, std::string_view common, const CommonEnds& ends,
                    const std::string& description) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> wanted;
    for (std::size_t i = 0; i < side.size(); ++i) {
        if (!found[i]) {
            wanted.emplace_back(side.hashes[i], static_cast<std::uint32_t>(i));
        }
    }
    if (wanted.empty()) {
        return;
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::size_t> lengths;
    for (const auto& w : wanted) {
        lengths.push_back(side.record(w.second).size());
    }
    std::sort(lengths.begin(), lengths.end());
    for_each_common_record(common, ends.head, ends.tail, description, [&](std::string_view record) {
        if (!std::binary_search(lengths.begin(), lengths.end(), record.size())) {
            return;
        }
        const std::uint64_t hash = std::hash<std::string_view>{}(record);
        for (auto at = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(hash, std::uint32_t{0}));
             at != wanted.end() && at->first == hash; ++at) {
            if (side.record(at->second) == record) {
                found[at->second] = true;
            }
        }
    });
}

// Runs `first` and `second`, side by side when `apart`; fails as running them in turn would.
void run_both(bool apart, const std::function<void()>& first, const std::function<void()>& second) {
    if (!apart) {
        first();
        second();
        return;
    }
    std::exception_ptr second_failure;
    std::thread beside([&] {
        try {
            second();
        } catch (...) {
            second_failure = std::current_exception();
        }
    });
    std::exception_ptr first_failure;
    try {
        first();
    } catch (...) {
        first_failure = std::current_exception();
    }
    beside.join();
    if (first_failure) {
        std::rethrow_exception(first_failure);
    }
    if (second_failure) {
        std::rethrow_exception(second_failure);
    }
}

// read_diff_sides over whole texts, or over the parts between `ends` with the ends' records counted
// as found on both sides. With more than one thread, each side is read beside the other.
void read_sides(std::string_view old_text, const std::string& old_description, const TextPieces& new_text,
                const std::string& new_description, const RecordReveal& reveal, DiffSide& a, DiffSide& b,
                const ParallelReveal& parallel, const CommonEnds& ends, const RecordsAhead* older) {
    // Records read ahead are only taken: then there is little to do beside.
    const bool apart = parallel.threads > 1 && (older == nullptr || !older->side);
    DiffSide old_stored;
    DiffSide new_stored;
    run_both(apart, [&] {
        old_stored = read_stored({old_text.substr(ends.head, old_text.size() - ends.head - ends.tail)}, old_description,
                                 older);
    }, [&] {
        new_stored = read_stored(slice(new_text, ends.head, new_text.size - ends.tail), new_description, older);
    });
    std::vector<bool> old_found;
    std::vector<bool> new_found;
    find_alike(old_stored, new_stored, old_found, new_found);
    if (ends.head_records + ends.tail_records != 0) {
        find_in_common(old_stored, old_found, old_text, ends, old_description);
        find_in_common(new_stored, new_found, old_text, ends, old_description);
    }
    fill_side(old_stored, old_found, old_description, reveal, parallel, a);
    fill_side(new_stored, new_found, new_description, reveal, parallel, b);
    a.first = ends.head_records;
    b.first = ends.head_records;
}

}  // namespace

RecordsAhead read_records_ahead(std::string_view text, const std::string& description) {
    RecordsAhead ahead;
    ahead.text = text;
    try {
        DiffSide side;
        const std::size_t room = record_room(text);
        side.records.reserve(room);
        side.hashes.reserve(room);
        read_stored_into(text, description, side, &ahead.starts);
        ahead.side = std::move(side);
    } catch (const std::exception&) {
        // Read again where needed, to fail as reading there fails.
        ahead.starts.clear();
    }
    return ahead;
}

void DiffSide::add_view(std::string_view record) {
    records.push_back(record);
    hashes.push_back(std::hash<std::string_view>{}(record));
}

void DiffSide::add_text(std::string_view record) { add_view(owned.emplace_back(record)); }

void DiffSide::add(const CsvRecord& record) {
    std::string& text = owned.emplace_back();
    append_csv_record(text, record);
    text.resize(text.size() - 2);  // the CR LF that ends every record
    add_view(text);
}

void read_diff_sides(std::string_view old_text, const std::string& old_description, std::string_view new_text,
                     const std::string& new_description, const RecordReveal& reveal, DiffSide& a, DiffSide& b,
                     const ParallelReveal& parallel) {
    TextPieces text = TextPieces::of(new_text);
    read_diff_sides(old_text, old_description, text, new_description, reveal, a, b, parallel);
}

void read_diff_sides(std::string_view old_text, const std::string& old_description, TextPieces& new_text,
                     const std::string& new_description, const RecordReveal& reveal, DiffSide& a, DiffSide& b,
                     const ParallelReveal& parallel, const RecordsAhead* older) {
    if (older != nullptr && older->text.data() != old_text.data()) {
        older = nullptr;
    }
    const auto reset = [&a, &b] {
        for (DiffSide* side : {&a, &b}) {
            DiffSide fresh;
            fresh.name = std::move(side->name);
            *side = std::move(fresh);
        }
    };
    CommonEnds ends = find_common_ends(old_text, new_text, older);
    if (ends.head_records + ends.tail_records != 0) {
        try {
            read_sides(old_text, old_description, new_text, new_description, reveal, a, b, parallel, ends, older);
            // The whole diff's run of equal records from the start may go on into the tail left out,
            // moving the change there: then the tail is read as well.
            std::size_t head = 0;
            while (head < a.size() && head < b.size() && a.hashes[head] == b.hashes[head] &&
                   alike(a.record(head), b.record(head))) {
                ++head;
            }
            if (ends.tail_records == 0 || head + k_diff_context <= std::min(a.size(), b.size())) {
                return;
            }
            ends.tail = 0;
            ends.tail_records = 0;
            reset();
            read_sides(old_text, old_description, new_text, new_description, reveal, a, b, parallel, ends, older);
            return;
        } catch (const std::runtime_error&) {
            // Read again whole, so that the failure names the line as it does in the whole text.
            reset();
        }
    }
    try {
        read_sides(old_text, old_description, new_text, new_description, reveal, a, b, parallel, CommonEnds{}, older);
    } catch (const std::runtime_error&) {
        if (new_text.pieces.size() <= 1) {
            throw;
        }
        reset();
        new_text.join();
        read_sides(old_text, old_description, new_text, new_description, reveal, a, b, parallel, CommonEnds{}, older);
    }
}

bool write_record_diff(const DiffSide& a, const DiffSide& b, const DiffSink& out) {
    const std::vector<std::uint8_t> kinds = edit_script(a, b);
    const std::size_t steps = kinds.size();
    std::size_t next_change = 0;
    const auto find_change = [&](std::size_t from) {
        while (from < steps && kinds[from] == k_same) {
            ++from;
        }
        return from;
    };
    next_change = find_change(0);
    if (next_change == steps) {
        return false;
    }
    std::string piece = "--- " + a.name + "\n+++ " + b.name + "\n";
    // A cursor over the steps, with the records of each side before it.
    std::size_t step = 0;
    std::size_t old_at = 0;
    std::size_t new_at = 0;
    const auto advance = [&](std::size_t to) {
        for (; step < to; ++step) {
            old_at += kinds[step] != k_added ? 1 : 0;
            new_at += kinds[step] != k_removed ? 1 : 0;
        }
    };
    while (next_change < steps) {
        // A hunk: changes whose gaps are at most twice the context, with the context around them.
        const std::size_t begin = next_change >= k_diff_context ? next_change - k_diff_context : 0;
        std::size_t end = next_change;
        for (;;) {
            while (end < steps && kinds[end] != k_same) {
                ++end;
            }
            const std::size_t following = find_change(end);
            if (following < steps && following - end <= 2 * k_diff_context) {
                end = following;
                continue;
            }
            next_change = following;
            end = std::min(steps, end + k_diff_context);
            break;
        }
        advance(begin);
        std::size_t old_count = 0;
        std::size_t new_count = 0;
        for (std::size_t s = begin; s < end; ++s) {
            old_count += kinds[s] != k_added ? 1 : 0;
            new_count += kinds[s] != k_removed ? 1 : 0;
        }
        piece += "@@ " + range_text('-', a.first + old_at, old_count) + " " + range_text('+', b.first + new_at, new_count) +
                 " @@\n";
        // Within a run of changes, the removed records come first, then the added ones.
        std::size_t s = begin;
        while (s < end) {
            if (kinds[s] == k_same) {
                append_line(piece, ' ', a, old_at);
                advance(++s);
                continue;
            }
            std::size_t run_end = s;
            while (run_end < end && kinds[run_end] != k_same) {
                ++run_end;
            }
            std::size_t old_i = old_at;
            std::size_t new_i = new_at;
            for (std::size_t r = s; r < run_end; ++r) {
                if (kinds[r] == k_removed) {
                    append_line(piece, '-', a, old_i++);
                }
            }
            for (std::size_t r = s; r < run_end; ++r) {
                if (kinds[r] == k_added) {
                    append_line(piece, '+', b, new_i++);
                }
            }
            s = run_end;
            advance(s);
        }
        out(piece);
        piece.clear();
    }
    return true;
}

}  // namespace qf
