#pragma once
// What a command found, handed back to the front end, which alone turns it into lines.

#include "formats/cell_pass.hpp"
#include "formats/chain_walk.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qf {

// The findings of one command; the front end shows them in this order, one line each.
struct Report {
    int errors = 0;                          // bad blocks and failed checks, as validate counts them
    std::vector<EncryptedColumn> encrypted;  // the columns whose cells update encrypted
    std::vector<BadBlock> bad;
    std::vector<UncoveredElement> uncovered;
    Notices notices;
    bool differ = false;                     // diff: the two sides differ
    StillEncrypted still_encrypted;          // cells that the private key left encrypted
    std::string output;                      // what goes to standard output (-o -)
    bool recorded = false;                   // edit: a block was appended
    std::string new_key_fingerprint;         // rekey: the fingerprint of the key the values moved to
    std::size_t rekeyed_cells = 0;           // rekey: the values moved
};

}  // namespace qf
