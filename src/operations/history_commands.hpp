#pragma once
// Reading a chain's history: one line per block, the snapshot of any block, and what changed.

#include "formats/record_diff.hpp"
#include "operations/ledger_commands.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// What log shows of one block; the texts last until the next block.
struct LogEntry {
    std::size_t position;  // 1 for the genesis block
    std::string_view datetime;
    std::string_view stored_hash;
    std::string_view comment;
    std::size_t records;   // records of the snapshot, as the CSV dialect reads them
    bool bad;              // the stored digest does not match, by validate_ledger's rule
    bool checkpoint = false;  // the last block that the ledger's checkpoint signs, when it verifies
};

// Hands each block, oldest first, to `show`, holding one block at a time. When the ledger has a
// checkpoint, it is checked against `checkpoint_key` and the block it signs is marked; a checkpoint
// that does not verify, or signs a block the ledger does not hold as signed, adds a line to
// `notices` and one error. Returns the number of bad blocks and such errors; fails as
// validate_ledger does.
int log_ledger(const std::string& ledger_filename, const std::function<void(const LogEntry&)>& show,
               const std::string& checkpoint_key = k_signing_public_key_file, Notices* notices = nullptr);

// Writes the snapshot of block `block` (1 the genesis block, -1 the last) to `csv_filename`, its
// cells decrypted under `skf` as extract_csv does. Returns 0. Stops reading once a block counted
// from the start is complete. Fails before `csv_filename` is touched when there is no such block,
// naming the number of blocks.
int extract_block(const std::string& skf, const std::string& ledger_filename, long long block,
                  const std::string& csv_filename);

// Writes the record diff (write_record_diff) from the last block's snapshot to the working CSV
// as update would store it, cells that decrypt under `skf` compared and shown as plain text.
// Returns whether they differ; adds the compared block to `bad` when its digest does not match.
bool diff_working_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename,
                      const DiffSink& out, std::vector<BadBlock>* bad = nullptr);

// The record diff from the snapshot of the block before `block` (none for the genesis block) to
// that of `block`, counted as extract_block counts. Returns whether they differ; adds each
// compared block whose digest does not match to `bad`.
bool diff_block(const std::string& skf, const std::string& ledger_filename, long long block, const DiffSink& out,
                std::vector<BadBlock>* bad = nullptr);

}  // namespace qf
