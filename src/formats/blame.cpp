#include "formats/blame.hpp"

#include <utility>

namespace qf {

void ChainBlame::add_snapshot(std::size_t block, std::string_view csv, const std::string& description) {
    std::swap(previous_, current_);
    std::swap(previous_blame_, blame_);
    read_table(csv, description, current_);
    const std::vector<std::uint32_t> partner = match_records(previous_, current_, key_);
    blame_.assign(current_.size(), block);
    if (current_.size() > 0 && previous_.size() > 0 && previous_.records_equal(0, current_, 0)) {
        blame_[0] = previous_blame_[0];
    }
    for (std::size_t r = 1; r < current_.size(); ++r) {
        const std::uint32_t p = partner[r];
        if (p != k_no_partner && previous_.records_equal(p, current_, r)) {
            blame_[r] = previous_blame_[p];
        }
    }
}

}  // namespace qf
