#pragma once
// The ledger commands: init, update, validate, extract.

#include "formats/ledger.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <span>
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

// Checks the chain as a pass over a ledger reads it, holding one block's texts at a time. The
// blocks are the root's children named `block`; each one's fields are its first children named
// `hash`, `csv`, `comment` and `datetime`.
struct ChainCheck final : LedgerEvents {
    explicit ChainCheck(const std::string& ledger_filename) : filename(ledger_filename) {}
    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    // After a complete pass: validate_ledger's count and `bad` blocks, or its failure.
    int finish(std::vector<BadBlock>* bad);

    const std::string& filename;
    std::vector<BadBlock> found;
    std::string previous_hash{k_genesis_previous_hash};
    std::string missing;                     // the first block lacking a field, as a failure message
    std::size_t depth = 0;                   // elements open
    std::size_t position = 0;                // blocks met so far
    bool in_block = false;
    std::array<std::string, 4> fields;       // hash, csv, comment, datetime of the open block
    std::array<bool, 4> seen{};
    int capturing = -1;                      // the field whose text is being kept, or -1
};

// Writes the last snapshot of the ledger to `csv_filename` with its encrypted cells decrypted under `skf`. Returns 0.
int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename);

// extract_csv with the snapshot already read from the ledger; `ledger_filename` names it in diagnostics.
int write_snapshot(const std::string& skf, const std::string& snapshot, const std::string& ledger_filename,
                   const std::string& csv_filename);

}  // namespace qf
