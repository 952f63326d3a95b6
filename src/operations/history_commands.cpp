// log, extract --block and diff: reading a chain's history block by block, in one pass.
#include "operations/history_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "formats/cell_pass.hpp"
#include "formats/chain.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"
#include "formats/csv.hpp"
#include "formats/ledger_reader.hpp"

#include <optional>
#include <utility>

namespace qf {
namespace {

std::string blocks_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// Counts the blocks of a chain, the root's children named `block`, without keeping any text.
struct BlockCount final : LedgerEvents {
    void start_element(std::string_view name, std::span<const char* const>) override {
        count += ++depth == 2 && name == k_block_name ? 1 : 0;
    }
    void end_element() override { --depth; }
    void text(std::string_view) override {}

    std::size_t depth = 0;
    std::size_t count = 0;
};

[[noreturn]] void fail_beyond(std::string_view action, long long block, const std::string& ledger_filename,
                              std::size_t total) {
    if (total == 0) {
        fail("cannot " + std::string(action) + " a block of '" + ledger_filename + "': the ledger has no blocks");
    }
    fail("cannot " + std::string(action) + " block " + std::to_string(block) + " of '" + ledger_filename +
         "': the ledger has " + blocks_text(total));
}

// The position of block `block` (1 the first, -1 the last). A block counted from the end costs a
// pass that only counts, so that the pass that reads the block can stop there, as for any other.
std::size_t resolve_block(const std::string& ledger_filename, long long block, std::string_view action) {
    if (block == 0) {
        fail("cannot " + std::string(action) + " block 0: blocks count from 1, or from -1 for the last");
    }
    if (block > 0) {
        return static_cast<std::size_t>(block);
    }
    BlockCount blocks;
    read_ledger(ledger_filename, blocks);
    const std::size_t from_end = static_cast<std::size_t>(-(block + 1)) + 1;
    if (from_end > blocks.count) {
        fail_beyond(action, block, ledger_filename, blocks.count);
    }
    return blocks.count + 1 - from_end;
}

// Reads the chain up to block `position` and hands that block and the one before it to `take`.
// Fails, naming the number of blocks, when the chain is shorter.
void read_up_to(const std::string& ledger_filename, std::size_t position, long long block, std::string_view action,
                const std::function<void(ChainBlock&)>& take) {
    std::size_t total = 0;
    walk_chain(ledger_filename, action, [&](ChainBlock& b) {
        total = b.position;
        if (b.position + 1 >= position) {
            take(b);
        }
        return b.position < position;
    });
    if (total < position) {
        fail_beyond(action, block, ledger_filename, total);
    }
}

void note_bad(const ChainBlock& block, std::vector<BadBlock>& bad) {
    if (block.bad) {
        bad.push_back(
            {block.position, block.datetime, block.stored_hash, block.recomputed_hash, block.separator_in});
    }
}

std::string snapshot_description(const std::string& ledger_filename, std::size_t position) {
    return "the snapshot of block " + std::to_string(position) + " in '" + ledger_filename + "'";
}

// The records of `text` as a diff shows them: cells that decrypt as their plain text. The side's
// buffers are sized once, from the text, since growing them copies and touches twice the memory.
void read_side(std::string_view text, const std::string& description, CellDecryptor& cells, DiffSide& side) {
    const std::size_t records = count_csv_records(text);
    side.text.reserve(text.size());
    side.ends.reserve(records);
    side.hashes.reserve(records);
    CsvReader input(text, description);
    CsvRecord record;
    CsvRecord scratch;
    const WipeOnExit wipe_scratch{scratch.bytes};
    std::string_view verbatim;
    for (;;) {
        // Most records are written back as read and too short to hold a value: they are not split.
        if (input.read_verbatim_record(verbatim, cells.longest_plain_record())) {
            side.add_text(verbatim);
            continue;
        }
        if (!input.read_record(record)) {
            break;
        }
        side.add(cells.decrypt(record, scratch));
    }
}

// A side from a block's snapshot, built while the pass holds the block.
DiffSide block_side(const ChainBlock& block, const std::string& ledger_filename, CellDecryptor& cells) {
    DiffSide side;
    side.name = printable(ledger_filename) + " block " + std::to_string(block.position) + "\t" +
                printable(block.datetime);
    read_side(block.csv, snapshot_description(ledger_filename, block.position), cells, side);
    return side;
}

}  // namespace

Report log_ledger(const Project& project, const std::string& checkpoint_key,
                  const std::function<void(const LogEntry&)>& show, const TrustStore& store) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    const CheckpointState* signed_state = checkpoint && checkpoint->state ? &*checkpoint->state : nullptr;
    // What the trust record refutes from the first block alone stops the run before any line is shown.
    const ChainState head = walk_chain(project.ledger, "log", [](ChainBlock&) { return false; });
    require_trust(judge_ledger_trust(look_up_ledger_trust(store, project, head), head, checkpoint),
                  "cannot trust '" + project.ledger + "'");
    // The block that the checkpoint signs is marked when the chain read up to it holds the checkpoint.
    ChainState so_far;
    const ChainState chain = walk_chain(project.ledger, "log", [&](ChainBlock& b) {
        LogEntry entry{b.position, b.datetime, b.stored_hash, b.comment, count_csv_records(b.csv), b.bad};
        note_bad(b, so_far.bad);
        if (b.position == 1) {
            so_far.stored_hashes.push_back(b.stored_hash);
        }
        if (signed_state != nullptr && b.position == signed_state->blocks) {
            so_far.blocks = b.position;
            so_far.watched_hash = b.stored_hash;
            entry.checkpoint = !checkpoint_fault(*signed_state, so_far, project);
        }
        show(entry);
        return true;
    }, watched_block(checkpoint));
    Report report;
    if (!store.warning.empty()) {
        report.notices.push_back(store.warning);
    }
    const LedgerTrust trust = look_up_ledger_trust(store, project, chain);
    const TrustJudgement judgement = judge_ledger_trust(trust, chain, checkpoint);
    require_trust(judgement, "cannot trust '" + project.ledger + "'");
    add_trust_findings(judgement, report.notices);
    report.errors = static_cast<int>(chain.bad.size());
    if (checkpoint) {
        report.errors += judge_checkpoint(*checkpoint, chain, project, report.notices);
    }
    if (report.errors == 0) {
        keep_trust(trust, judgement);
    }
    return report;
}

void extract_block(const Project& project, const std::string& skf, long long block, const std::string& csv_filename) {
    const std::string& ledger_filename = project.ledger;
    const std::size_t position = resolve_block(ledger_filename, block, "extract");
    std::string snapshot;
    read_up_to(ledger_filename, position, block, "extract", [&](ChainBlock& b) {
        if (b.position == position) {
            snapshot = std::move(b.csv);
        }
    });
    write_decrypted_snapshot(skf, snapshot, snapshot_description(ledger_filename, position), csv_filename);
}

Report diff_working_csv(const Project& project, const std::string& skf, const DiffSink& out) {
    const std::string& ledger_filename = project.ledger;
    const std::string& csv_filename = project.csv;
    // The last block is known only at the end of the pass: each block's snapshot is kept until the next.
    CellDecryptor cells(skf);
    std::string last;
    std::size_t position = 0;
    std::string datetime;
    std::vector<BadBlock> last_bad;
    walk_chain(ledger_filename, "diff", [&](ChainBlock& b) {
        last.assign(b.csv);
        position = b.position;
        datetime = b.datetime;
        last_bad.clear();
        note_bad(b, last_bad);
        return true;
    });
    Report report;
    report.bad = std::move(last_bad);
    if (position == 0) {
        fail_beyond("diff", -1, ledger_filename, 0);
    }
    DiffSide old_side;
    old_side.name = printable(ledger_filename) + " block " + std::to_string(position) + "\t" +
                    printable(datetime);
    read_side(last, snapshot_description(ledger_filename, position), cells, old_side);
    last = std::string();
    // The working CSV is compared as update would store it: its line ends made LF.
    std::string working = normalise_line_ends(read_file(csv_filename, "working CSV"));
    DiffSide new_side;
    new_side.name = printable(csv_filename);
    read_side(working, "'" + csv_filename + "'", cells, new_side);
    working = std::string();
    report.differ = write_record_diff(old_side, new_side, out);
    return report;
}

Report diff_block(const Project& project, const std::string& skf, long long block, const DiffSink& out) {
    const std::string& ledger_filename = project.ledger;
    Report report;
    const std::size_t position = resolve_block(ledger_filename, block, "diff");
    CellDecryptor cells(skf);
    DiffSide old_side;
    old_side.name = "/dev/null";
    DiffSide new_side;
    read_up_to(ledger_filename, position, block, "diff", [&](ChainBlock& b) {
        note_bad(b, report.bad);
        (b.position == position ? new_side : old_side) = block_side(b, ledger_filename, cells);
    });
    report.differ = write_record_diff(old_side, new_side, out);
    return report;
}

}  // namespace qf
