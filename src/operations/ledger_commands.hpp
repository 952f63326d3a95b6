#pragma once
// The ledger commands: init, update, validate, extract.

#include "formats/chain.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A block whose stored digest does not match its texts.
struct BadBlock {
    std::size_t position;  // 1 for the genesis block
    std::string datetime;
    std::string stored_hash;
    std::string recomputed_hash;
};

// One complete block as a pass over the chain meets it. The texts last until the next block; the
// visitor may take (move from) `csv`.
struct ChainBlock {
    std::size_t position;  // 1 for the genesis block
    std::string& csv;
    const std::string& comment;
    const std::string& datetime;
    const std::string& stored_hash;
    const std::string& recomputed_hash;
    bool bad;  // the stored digest does not match, by validate_ledger's rule
};

// Returns false when it needs no further block.
using ChainVisitor = std::function<bool(ChainBlock&)>;

// Reads the chain as validate_ledger does, holding one block at a time, and hands each complete
// block to `visit` until it returns false; the rest of the file is then not read. Returns the
// number of bad blocks met. Fails as validate_ledger does; `action` names the work in the
// message, as in "cannot <action> ledger 'demo.qfl': block 2 has no <csv> element".
int walk_chain(const std::string& ledger_filename, std::string_view action, const ChainVisitor& visit);

// Writes <project_name>.qfl with the genesis block and <project_name>.csv with its snapshot. Returns 0.
int initialize_project(const std::string& project_name);

// The longest comment, in characters, that update_ledger takes.
inline constexpr std::size_t k_max_comment_chars = 1000;

// Appends the working CSV as a new block whose comment is `comment`. Returns 0. Refuses, before
// anything is written, a CSV that is not UTF-8 or holds a character that an XML 1.0 file cannot
// carry, and a comment that holds " | ", such a character, or more than k_max_comment_chars.
int update_ledger(const std::string& ledger_filename, const std::string& csv_filename,
                  std::string_view comment = k_update_comment);

// Counts the blocks whose stored digest does not match; each one is added to `bad` when given.
// Fails, adding nothing, when a block lacks one of its four fields.
int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad = nullptr);

// Writes the last snapshot of the ledger to `csv_filename` with its encrypted cells decrypted under `skf`. Returns 0.
int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename);

// The ledger step of unpack, in one read of the ledger: counts its bad blocks as validate_ledger
// does and, when there are none, writes its last snapshot as extract_csv does. Returns the count;
// each bad block is added to `bad` when given.
int validate_then_extract(const std::string& ledger_filename, const std::string& csv_filename,
                          const std::string& skf, std::vector<BadBlock>* bad = nullptr);

}  // namespace qf
