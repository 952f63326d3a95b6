// log, extract --block and diff: reading a chain's history block by block, in one pass.
#include "operations/history_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/text.hpp"
#include "formats/csv.hpp"
#include "operations/table_commands.hpp"

#include <deque>
#include <utility>

namespace qf {
namespace {

// A block kept whole after the pass has moved on.
struct KeptBlock {
    std::size_t position;
    std::string csv;
    std::string datetime;
    std::string stored_hash;
    std::string recomputed_hash;
    bool bad;
};

std::string blocks_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// Block `block` (1 the first, -1 the last) and up to `before` blocks ahead of it, oldest first.
// A block counted from the start ends the pass; one counted from the end keeps the last few
// blocks as the pass goes.
std::deque<KeptBlock> pick_blocks(const std::string& ledger_filename, long long block, std::size_t before,
                                  std::string_view action) {
    if (block == 0) {
        fail("cannot " + std::string(action) + " block 0: blocks count from 1, or from -1 for the last");
    }
    const std::size_t wanted = block > 0 ? static_cast<std::size_t>(block) : 0;
    const std::size_t from_end = block < 0 ? static_cast<std::size_t>(-(block + 1)) + 1 : 0;
    const std::size_t keep = before + (block > 0 ? 1 : from_end);
    std::deque<KeptBlock> kept;
    std::size_t total = 0;
    walk_chain(ledger_filename, action, [&](ChainBlock& b) {
        total = b.position;
        if (wanted != 0 && b.position + before < wanted) {
            return true;
        }
        kept.push_back({b.position, std::move(b.csv), b.datetime, b.stored_hash, b.recomputed_hash, b.bad});
        if (kept.size() > keep) {
            kept.pop_front();
        }
        return b.position != wanted;
    });
    if (total == 0) {
        fail("cannot " + std::string(action) + " a block of '" + ledger_filename + "': the ledger has no blocks");
    }
    const std::size_t target = wanted != 0 ? wanted : (from_end <= total ? total + 1 - from_end : 0);
    if (target == 0 || target > total) {
        fail("cannot " + std::string(action) + " block " + std::to_string(block) + " of '" + ledger_filename +
             "': the ledger has " + blocks_text(total));
    }
    while (!kept.empty() && kept.back().position > target) {
        kept.pop_back();
    }
    while (kept.size() > before + 1) {
        kept.pop_front();
    }
    return kept;
}

void note_bad(const KeptBlock& block, std::vector<BadBlock>* bad) {
    if (block.bad && bad != nullptr) {
        bad->push_back({block.position, block.datetime, block.stored_hash, block.recomputed_hash});
    }
}

std::string block_name(const std::string& ledger_filename, const KeptBlock& block) {
    return escape_controls(ledger_filename) + " block " + std::to_string(block.position) + "\t" +
           escape_controls(block.datetime);
}

// The records of `input` as a diff shows them: cells that decrypt as their plain text.
void read_side(CsvReader& input, CellDecryptor& cells, DiffSide& side) {
    CsvRecord record;
    CsvRecord scratch;
    const WipeOnExit wipe_scratch{scratch.bytes};
    while (input.read_record(record)) {
        side.add(cells.decrypt(record, scratch));
    }
}

// A side from a snapshot, which is released once read.
DiffSide snapshot_side(KeptBlock& block, const std::string& ledger_filename, CellDecryptor& cells) {
    DiffSide side;
    side.name = block_name(ledger_filename, block);
    {
        CsvReader input(block.csv, "the snapshot of block " + std::to_string(block.position) + " in '" +
                                       ledger_filename + "'");
        read_side(input, cells, side);
    }
    block.csv = std::string();
    return side;
}

}  // namespace

int log_ledger(const std::string& ledger_filename, const std::function<void(const LogEntry&)>& show) {
    return walk_chain(ledger_filename, "log", [&](ChainBlock& b) {
        show(LogEntry{b.position, b.datetime, b.stored_hash, b.comment, count_csv_records(b.csv), b.bad});
        return true;
    });
}

int extract_block(const std::string& skf, const std::string& ledger_filename, long long block,
                  const std::string& csv_filename) {
    std::deque<KeptBlock> kept = pick_blocks(ledger_filename, block, 0, "extract");
    const KeptBlock& picked = kept.back();
    // Everything that can fail before the pass does so before the CSV file is touched.
    CsvReader input(picked.csv,
                    "the snapshot of block " + std::to_string(picked.position) + " in '" + ledger_filename + "'");
    AtomicFile output(csv_filename, FileAccess::ordinary, "CSV file");
    decrypt_cells(skf, input, output);
    output.commit();
    return 0;
}

bool diff_working_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename,
                      const DiffSink& out, std::vector<BadBlock>* bad) {
    // The working CSV is compared as update would store it: its line ends made LF.
    std::string working = normalise_line_ends(read_file(csv_filename, "working CSV"));
    std::deque<KeptBlock> kept = pick_blocks(ledger_filename, -1, 0, "diff");
    note_bad(kept.back(), bad);
    CellDecryptor cells(skf);
    const DiffSide old_side = snapshot_side(kept.back(), ledger_filename, cells);
    DiffSide new_side;
    new_side.name = escape_controls(csv_filename);
    {
        CsvReader input(working, "'" + csv_filename + "'");
        read_side(input, cells, new_side);
    }
    working = std::string();
    return write_record_diff(old_side, new_side, out);
}

bool diff_block(const std::string& skf, const std::string& ledger_filename, long long block, const DiffSink& out,
                std::vector<BadBlock>* bad) {
    std::deque<KeptBlock> kept = pick_blocks(ledger_filename, block, 1, "diff");
    for (const KeptBlock& b : kept) {
        note_bad(b, bad);
    }
    CellDecryptor cells(skf);
    DiffSide old_side;
    old_side.name = "/dev/null";
    if (kept.size() == 2) {
        old_side = snapshot_side(kept.front(), ledger_filename, cells);
    }
    const DiffSide new_side = snapshot_side(kept.back(), ledger_filename, cells);
    return write_record_diff(old_side, new_side, out);
}

}  // namespace qf
