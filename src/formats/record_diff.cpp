// The record diff: the shortest edit script comes from dtl (an O(NP) Myers diff); this file trims
// the common ends, groups the script into hunks and writes them.
#include "formats/record_diff.hpp"

#include "common/text.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace qf {
namespace {

enum : std::uint8_t { k_same = 0, k_removed = 1, k_added = 2 };

// Compares a record of the old side (by index) with one of the new side, whole and exactly.
struct RecordCompare : dtl::Compare<std::uint32_t> {
    RecordCompare() = default;
    RecordCompare(const DiffSide* old_side, const DiffSide* new_side) : a(old_side), b(new_side) {}
    // dtl passes the old side's element first, also when it has swapped the sequences inside.
    bool impl(const std::uint32_t& x, const std::uint32_t& y) const override {
        return a->hashes[x] == b->hashes[y] && a->record(x) == b->record(y);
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

// The edit script from `a` to `b`, one kind per step, in order.
std::vector<std::uint8_t> edit_script(const DiffSide& a, const DiffSide& b) {
    const std::size_t m = a.size();
    const std::size_t n = b.size();
    std::size_t head = 0;
    while (head < m && head < n && a.hashes[head] == b.hashes[head] && a.record(head) == b.record(head)) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < m - head && tail < n - head && a.hashes[m - 1 - tail] == b.hashes[n - 1 - tail] &&
           a.record(m - 1 - tail) == b.record(n - 1 - tail)) {
        ++tail;
    }
    std::vector<std::uint8_t> kinds(head, k_same);
    if (head + tail < m || head + tail < n) {
        std::vector<std::uint32_t> old_middle(m - head - tail);
        std::vector<std::uint32_t> new_middle(n - head - tail);
        for (std::size_t i = 0; i < old_middle.size(); ++i) {
            old_middle[i] = static_cast<std::uint32_t>(head + i);
        }
        for (std::size_t i = 0; i < new_middle.size(); ++i) {
            new_middle[i] = static_cast<std::uint32_t>(head + i);
        }
        if (old_middle.empty() || new_middle.empty()) {
            kinds.insert(kinds.end(), old_middle.size(), k_removed);
            kinds.insert(kinds.end(), new_middle.size(), k_added);
        } else {
            dtl::Diff<std::uint32_t, std::vector<std::uint32_t>, RecordCompare> diff(old_middle, new_middle,
                                                                                     RecordCompare(&a, &b));
            old_middle = {};
            new_middle = {};
            diff.compose();
            diff.storeSES<std::vector<std::uint8_t>, KeepKinds>(kinds);
        }
    }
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

void append_line(std::string& out, char mark, std::string_view record) {
    out += mark;
    out += escape_controls(record);
    out += '\n';
}

}  // namespace

void DiffSide::add(const CsvRecord& record) {
    const std::size_t begin = text.size();
    append_csv_record(text, record);
    text.resize(text.size() - 2);  // the CR LF that ends every record
    ends.push_back(text.size());
    hashes.push_back(std::hash<std::string_view>{}(std::string_view(text).substr(begin)));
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
        piece += "@@ " + range_text('-', old_at, old_count) + " " + range_text('+', new_at, new_count) + " @@\n";
        // Within a run of changes, the removed records come first, then the added ones.
        std::size_t s = begin;
        while (s < end) {
            if (kinds[s] == k_same) {
                append_line(piece, ' ', a.record(old_at));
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
                    append_line(piece, '-', a.record(old_i++));
                }
            }
            for (std::size_t r = s; r < run_end; ++r) {
                if (kinds[r] == k_added) {
                    append_line(piece, '+', b.record(new_i++));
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
