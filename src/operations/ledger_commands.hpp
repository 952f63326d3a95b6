#pragma once
// The ledger commands: init, update, validate, extract.

#include "common/names.hpp"
#include "operations/table_commands.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qf {

// A block whose stored digest does not match its texts.
struct BadBlock {
    std::size_t position;  // 1 for the genesis block
    std::string datetime;
    std::string stored_hash;
    std::string recomputed_hash;
};

// Writes <project_name>.qfl with the genesis block and <project_name>.csv with its snapshot. Returns 0.
int initialize_project(const std::string& project_name);

// Appends the working CSV as a new block. Returns 0. Refuses, before anything is written, a CSV
// that is not UTF-8 or holds a character that an XML 1.0 file cannot carry. The columns that hold
// encrypted values in the last snapshot are stored encrypted for `publickeyfilename` (seal_snapshot);
// those whose cells were encrypted are added to `encrypted` when given.
int update_ledger(const std::string& ledger_filename, const std::string& csv_filename,
                  const std::string& publickeyfilename = std::string(k_public_key_file),
                  std::vector<EncryptedColumn>* encrypted = nullptr);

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
