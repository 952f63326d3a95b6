#pragma once
// The ledger commands: init, update, validate, extract.

#include "common/names.hpp"
#include "formats/chain.hpp"
#include "operations/table_commands.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A block whose stored digest does not match its texts, or whose texts no longer split one way.
struct BadBlock {
    std::size_t position;  // 1 for the genesis block
    std::string datetime;
    std::string stored_hash;
    std::string recomputed_hash;
    std::string separator_in;  // find_split_fault's fault when the texts split more than one way, else empty
};

// The last element of a name that extract or update takes, standing where it is not that field
// of the last block that the chain covers.
struct UncoveredElement {
    std::string name;   // "csv" or "hash"
    std::string where;  // its path, such as "/Quillfen/block[2]/hash[1]/csv[1]"
};

// What one pass finds of a ledger's chain.
struct ChainState {
    std::size_t blocks = 0;
    std::vector<BadBlock> bad;
    std::vector<UncoveredElement> uncovered;
    std::string watched_hash;  // the stored hash of the block asked for, when the ledger has it
    std::string last_hash;     // the stored hash of the last block
};

// Lines for standard error that name no bad block and stop nothing.
using Notices = std::vector<std::string>;

// The line (without its line end) that names an uncovered element.
std::string describe_uncovered(const UncoveredElement& element);

// One pass over the ledger: its blocks, bad blocks and uncovered elements, and the stored hash
// of block `watch` (none when 0). Fails as validate_ledger does.
ChainState read_chain(const std::string& ledger_filename, std::size_t watch = 0);

// One complete block as a pass over the chain meets it. The texts last until the next block; the
// visitor may take (move from) `csv`.
struct ChainBlock {
    std::size_t position;  // 1 for the genesis block
    std::string& csv;
    const std::string& comment;
    const std::string& datetime;
    const std::string& stored_hash;
    const std::string& recomputed_hash;
    bool bad;  // the block counts as bad by validate_ledger's rule
    const std::string& separator_in;  // as BadBlock::separator_in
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
// carry, and a comment that lets the digest's input split another way (find_split_fault), holds
// such a character, or more than k_max_comment_chars.
// The columns that hold encrypted values in the last snapshot are stored encrypted for
// `publickeyfilename` (seal_snapshot); those whose cells were encrypted are added to `encrypted`
// when given. When the ledger has a checkpoint, signs the new state with signing.qfs if it is at
// hand (refusing, before anything is written, a ledger that does not soundly extend the
// checkpoint), or else says in `notices` which blocks the checkpoint does not cover.
int update_ledger(const std::string& ledger_filename, const std::string& csv_filename,
                  const std::string& publickeyfilename = std::string(k_public_key_file),
                  std::vector<EncryptedColumn>* encrypted = nullptr, std::string_view comment = k_update_comment,
                  Notices* notices = nullptr);

// Counts the blocks whose stored digest does not match; each one is added to `bad` when given.
// Fails, adding nothing, when a block lacks one of its four fields. Uncovered elements, and a
// checkpoint checked against `checkpoint_key`, go to `notices`; with a checkpoint each failure of
// it and each uncovered element counts one more error.
int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad = nullptr,
                    Notices* notices = nullptr, const std::string& checkpoint_key = k_signing_public_key_file);

// Writes the last snapshot of the ledger to `csv_filename` with its encrypted cells decrypted under `skf`. Returns 0.
// An uncovered snapshot is named in `notices`, and refused when the ledger has a checkpoint.
int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename,
                Notices* notices = nullptr);

// The ledger step of unpack, in one read of the ledger: counts its errors as validate_ledger
// does and, when there are none, writes its last snapshot as extract_csv does. Returns the count;
// each bad block is added to `bad` when given.
int validate_then_extract(const std::string& ledger_filename, const std::string& csv_filename,
                          const std::string& skf, std::vector<BadBlock>* bad = nullptr, Notices* notices = nullptr,
                          const std::string& checkpoint_key = k_signing_public_key_file);

}  // namespace qf
