/*
 * Carries blame forward from one snapshot to the next: a record equal to its partner in the
 * previous snapshot inherits that partner's block number, and the others get the new block's.
 */
#include "formats/blame.hpp"

#include <utility>

namespace qf {

void ChainBlame::add_snapshot(std::size_t block, std::string_view csv, const std::string& description) {
    // A snapshot equal to the one before changes no record's blame.
    if (taken_ && csv == current_.text) {
        return;
    }
    taken_ = true;
    description_ = description;
    // Records and blame are swapped together because `partner` indexes both.
    std::swap(previous_, current_);
    std::swap(previous_blame_, blame_);
    pair_records(previous_, csv, description, key_, current_, pairing_);
    blame_.assign(current_.size(), block);
    // The header pairs with the previous header, so index 0 needs no partner lookup.
    if (current_.size() > 0 && pairing_.equal[0]) {
        blame_[0] = previous_blame_[0];
    }
    for (std::size_t r = 1; r < current_.size(); ++r) {
        if (pairing_.equal[r]) {
            blame_[r] = previous_blame_[pairing_.partner[r]];
        }
    }
}

}  // namespace qf
