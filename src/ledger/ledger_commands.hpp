#pragma once
// The ledger commands: init, update, validate, extract.

#include "ledger/ledger.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Suffixes appended to a project name for its ledger and its working CSV.
inline constexpr std::string_view k_ledger_suffix = ".qfl";
inline constexpr std::string_view k_csv_suffix = ".csv";

// The fixed texts of a chain.
inline constexpr std::string_view k_genesis_previous_hash = "None";
inline constexpr std::string_view k_genesis_snapshot = "Create Your New CSV Content Here";
inline constexpr std::string_view k_genesis_comment = "Quillfen Initialized";
inline constexpr std::string_view k_update_comment = "Quillfen Updated";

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
// that is not UTF-8 or holds a character that an XML 1.0 file cannot carry.
int update_ledger(const std::string& ledger_filename, const std::string& csv_filename);

// Counts the blocks whose stored digest does not match; each one is added to `bad` when given.
// Fails, adding nothing, when a block lacks one of its four fields.
int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad = nullptr);

// validate_ledger on a ledger already parsed; `ledger_filename` names it in diagnostics.
int count_bad_blocks(const Ledger& ledger, const std::string& ledger_filename, std::vector<BadBlock>* bad = nullptr);

// Writes the last snapshot of the ledger to `csv_filename` with its encrypted cells decrypted under `skf`. Returns 0.
int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename);

// extract_csv on a ledger already parsed; `ledger_filename` names it in diagnostics.
int extract_snapshot(const std::string& skf, const Ledger& ledger, const std::string& ledger_filename,
                     const std::string& csv_filename);

}  // namespace qf
