#pragma once
// The record diff of two snapshot texts as the diff command writes it, records shown as stored,
// the new text whole or in pieces: what the tests and the fuzz target compare.

#include "formats/followed_text.hpp"
#include "formats/record_diff.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qftest {

// The diff from `older` to `newer` (a text, or TextPieces with the older text's records read
// ahead when `ahead` is given), or "failed: " and the failure's message.
template <typename NewText>
std::string record_diff_text(std::string_view older, NewText& newer, const qf::RecordsAhead* ahead = nullptr) {
    const qf::RecordReveal as_stored = [](const qf::CsvRecord& stored, qf::CsvRecord&) -> const qf::CsvRecord& {
        return stored;
    };
    qf::DiffSide a;
    qf::DiffSide b;
    try {
        if constexpr (std::is_same_v<NewText, qf::TextPieces>) {
            qf::read_diff_sides(older, "a", newer, "b", as_stored, a, b, {}, ahead);
        } else {
            qf::read_diff_sides(older, "a", std::string_view(newer), "b", as_stored, a, b);
        }
    } catch (const std::runtime_error& e) {
        return std::string("failed: ") + e.what();
    }
    a.name = "a";
    b.name = "b";
    std::string out;
    qf::write_record_diff(a, b, [&](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace qftest
