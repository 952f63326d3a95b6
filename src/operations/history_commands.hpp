#pragma once
// Reading a chain's history: one line per block, the snapshot of any block, and what changed.

#include "common/progress.hpp"
#include "common/project.hpp"
#include "formats/cell_pass.hpp"
#include "formats/history_json.hpp"
#include "formats/keyed_diff.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/record_diff.hpp"
#include "formats/report.hpp"

#include <cstddef>
#include <functional>
#include <optional>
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
    std::string_view csv = {};  // the snapshot's text, when log_ledger is asked for it
};

// Hands each block, oldest first, to `show`, holding one block at a time. When the project has a
// checkpoint, it is checked against `checkpoint_key` and judged against the chain as
// validate_ledger judges it: the block it signs is marked when it holds, and its failure adds a
// notice and one error. Reports the number of bad blocks and such errors; fails as
// validate_ledger does, and after the blocks are shown on an error of the user's trust record.
// `progress` is told how far the pass has read. Each entry's `csv` is the snapshot's text when
// `with_text`; else it is empty, and the records are counted as the text streams past.
Report log_ledger(const Project& project, const std::string& checkpoint_key,
                  const std::function<void(const LogEntry&)>& show, const TrustStore& store = {},
                  const ProgressSink& progress = {}, bool with_text = false);

// Writes the snapshot of block `block` (1 the genesis block, -1 the last) to `csv_filename`, its
// cells decrypted under `skf` as extract_csv does. Stops reading once that block, the block the
// checkpoint signs and the block the user's trust record holds are complete. Each bad block up to
// `block` is reported and counted. When the user holds a trust record of the ledger, or its
// checkpoint and `checkpoint_key` are at hand, the checkpoint is checked: a trust error, or a
// checked history that does not hold (checkpoint_fault), fails before `csv_filename` is touched, as
// does a missing block, naming the number of blocks.
Report extract_block(const Project& project, const std::string& skf, long long block, const std::string& csv_filename,
                     const std::string& checkpoint_key = {}, const TrustStore& store = {}, const CellWork& work = {});

// Each diff tells `progress` how far it has read the chain, before it writes anything to `out`.

// Writes the record diff (write_record_diff) from the last block's snapshot to the working CSV
// as update would store it, cells that decrypt under `skf` compared and shown as plain text, the
// records to decrypt decrypted on `threads` threads (the diff is the same for any number).
// Reports whether they differ, and the compared block when its digest does not match.
Report diff_working_csv(const Project& project, const std::string& skf, const DiffSink& out, unsigned threads = 1,
                        const ProgressSink& progress = {});

// The record diff from the snapshot of the block before `block` (none for the genesis block) to
// that of `block`, counted as extract_block counts. Reports whether they differ, and each
// compared block whose digest does not match.
Report diff_block(const Project& project, const std::string& skf, long long block, const DiffSink& out,
                  unsigned threads = 1, const ProgressSink& progress = {});

// Two blocks of a chain, counted as extract_block counts (1 the first, -1 the last).
struct BlockRange {
    long long from = 0;
    long long to = 0;
};

// The record diff (write_record_diff) from the snapshot of block `range.from` to that of
// `range.to`, in one pass; records stored alike compare equal, the others are compared decrypted.
// Reports whether they differ, and each compared block whose digest does not match.
Report diff_blocks(const Project& project, const std::string& skf, BlockRange range, const DiffSink& out,
                   unsigned threads = 1, const ProgressSink& progress = {});

// How a keyed diff is written: for people, or as JSON Lines.
enum class KeyedForm { text, json };

// The keyed diff (diff_keyed) of block `range.from` with block `range.to`, records matched by
// `key`, cells compared and shown decrypted under `skf` when they open. The text form: the two
// headers as a unified diff writes them, "+ RECORD" for an added record, "- RECORD" for a removed
// one, "~ KEY" (or "~ (header)") for a changed one followed by one line "  COLUMN: OLD -> NEW" per
// changed cell, and a last line "# A added, R removed, C changed, U unchanged; cells changed:
// NAME N, ...". The JSON form: one change object each, then the summary object.
Report diff_blocks_keyed(const Project& project, const std::string& skf, BlockRange range, const KeyColumn& key,
                         KeyedForm form, const DiffSink& out, const ProgressSink& progress = {});

// The same from the last block's snapshot to the working CSV.
Report diff_working_csv_keyed(const Project& project, const std::string& skf, const KeyColumn& key, KeyedForm form,
                              const DiffSink& out, const ProgressSink& progress = {});

// One record of a blame: record `row` (1-based, header = 1) of `table`, last changed by `block`.
struct BlameLine {
    const CsvTable& table;
    std::size_t row;
    std::optional<std::string_view> key;
    const BlockFacts& block;
};

// For each record of block `block` (counted as extract_block counts), the block that last changed
// it (ChainBlame, records matched by `key`), in one pass over the chain up to that block. Reports
// the bad blocks read, each counted as an error. `progress` is told how far the pass has read.
Report blame_ledger(const Project& project, long long block, const KeyColumn& key,
                    const std::function<void(const BlameLine&)>& show, const ProgressSink& progress = {});

// Writes the HTML report of the ledger to `html_filename`, replaced atomically: the verification
// result as log_ledger judges it, the list and chart of blocks, and each block's changes from the
// block before it (records matched by the first column, at most k_report_changes shown per block),
// cells that decrypt under `skf` shown plain and other encrypted values shown as "encrypted". The
// keys named are those of the last snapshot's encrypted cells, as far as the public key file `pbkf`
// tells, and of the checkpoint. Reports what log_ledger reports, and fails as it does on the user's
// trust record (`store`). One pass over the chain: the blocks' sections are held in memory until
// the head, which lists every block, has been written. `progress` is told how far it has read.
Report report_ledger(const Project& project, const std::string& skf, const std::string& pbkf,
                     const std::string& checkpoint_key, const std::string& html_filename,
                     const TrustStore& store = {}, const ProgressSink& progress = {});

inline constexpr std::size_t k_report_changes = 1000;

}  // namespace qf
