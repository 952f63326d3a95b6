#pragma once
// Reading a chain's history: one line per block, the snapshot of any block, and what changed.

#include "common/project.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/record_diff.hpp"
#include "formats/report.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qf {

// What log shows of one block; the texts last until the next block.
struct LogEntry {
    std::size_t position;  // 1 for the genesis block
    std::string_view datetime;
    std::string_view stored_hash;
    std::string_view comment;
    std::size_t records;   // records of the snapshot, as the CSV dialect reads them
    bool bad;              // the stored digest does not match, by validate_ledger's rule
    bool checkpoint = false;  // the last block that the project's checkpoint signs, when it holds
};

// Hands each block, oldest first, to `show`, holding one block at a time. When the project has a
// checkpoint, it is checked against `checkpoint_key` and judged against the chain as
// validate_ledger judges it: the block it signs is marked when it holds, and its failure adds a
// notice and one error. Reports the number of bad blocks and such errors; fails as
// validate_ledger does, and after the blocks are shown on an error of the user's trust record.
Report log_ledger(const Project& project, const std::string& checkpoint_key,
                  const std::function<void(const LogEntry&)>& show, const TrustStore& store = {});

// Writes the snapshot of block `block` (1 the genesis block, -1 the last) to `csv_filename`, its
// cells decrypted under `skf` as extract_csv does. Stops reading once a block counted from the
// start is complete. Fails before `csv_filename` is touched when there is no such block, naming
// the number of blocks.
void extract_block(const Project& project, const std::string& skf, long long block, const std::string& csv_filename);

// Writes the record diff (write_record_diff) from the last block's snapshot to the working CSV
// as update would store it, cells that decrypt under `skf` compared and shown as plain text.
// Reports whether they differ, and the compared block when its digest does not match.
Report diff_working_csv(const Project& project, const std::string& skf, const DiffSink& out);

// The record diff from the snapshot of the block before `block` (none for the genesis block) to
// that of `block`, counted as extract_block counts. Reports whether they differ, and each
// compared block whose digest does not match.
Report diff_block(const Project& project, const std::string& skf, long long block, const DiffSink& out);

}  // namespace qf
