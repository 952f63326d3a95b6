#pragma once
// A snapshot as the user edits it, every value shown plain, and the way back: a value whose plain
// text the user left as it was keeps its stored ciphertext byte for byte.

#include "formats/cell_pass.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf {

// The plain copy of a snapshot and the ciphertexts its plain texts came from.
struct PlainCopy {
    std::string text;  // the snapshot in the dialect (append_csv_record), every cell that decrypts decrypted
    // By column (as the snapshot's header names it) and plain text: the stored values, in order.
    std::map<std::pair<ColumnKey, std::string>, std::vector<std::string>> stored;
    ~PlainCopy();
};

// `snapshot` (named `description` in diagnostics) with its cells decrypted under `skf` as
// decrypt_cells does it, on `threads` threads, keeping each decrypted cell's ciphertext.
PlainCopy make_plain_copy(std::string_view snapshot, const std::string& skf, const std::string& description,
                          unsigned threads = 1);

// `edited` with each cell below the header whose column (by `edited`'s header) and text match a
// stored value's put back as that value, each stored value used at most once, in order; every
// other byte as it is.
std::string restore_values(const std::string& edited, const PlainCopy& copy, const std::string& description);

}  // namespace qf
