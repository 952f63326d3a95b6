// log, extract --block and diff: reading a chain's history block by block, in one pass.
#include "operations/history_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/huge_pages.hpp"
#include "common/ossl.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "formats/cell_pass.hpp"
#include "formats/chain.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"
#include "formats/csv.hpp"
#include "formats/blame.hpp"
#include "formats/html_report.hpp"
#include "formats/iso_time.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/record_pairing.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

namespace qf {
namespace {

std::string blocks_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// Counts the blocks of a chain, the root's children named `block`, without keeping any text.
struct BlockCount final : LedgerEvents {
    void start_element(std::string_view name, std::span<const char* const>) override {
        // The depth is raised before it is tested: the root stands at 1 and its children at 2, so
        // a `block` nested deeper is not counted.
        count += ++depth == 2 && name == k_block_name ? 1 : 0;
    }
    void end_element() override { --depth; }
    void text(std::string_view) override {}

    std::size_t depth = 0;
    std::size_t count = 0;
};

[[noreturn]] void fail_beyond(std::string_view action, long long block, const std::string& ledger_filename,
                              std::size_t total) {
    // `block` is printed as it was asked for, not as a position: -5 on a ledger of 3 blocks is
    // reported as block -5. An empty ledger gets its own wording, since no number would have
    // worked.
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
    // A positive number is not compared with the ledger here. The caller learns during its own
    // pass that the ledger is too short, and calls fail_beyond then.
    if (block > 0) {
        return static_cast<std::size_t>(block);
    }
    BlockCount blocks;
    read_ledger(ledger_filename, blocks);
    // One is added before the negation, and again after it, because the lowest long long has no
    // positive counterpart. For -3 this gives -(-2) + 1 = 3.
    const std::size_t from_end = static_cast<std::size_t>(-(block + 1)) + 1;
    // Tested before the subtraction below, which would otherwise reach 0 or wrap. With 5 blocks,
    // -5 gives 5 + 1 - 5 = 1, the first block, and -6 fails. An empty ledger fails for every
    // negative number.
    if (from_end > blocks.count) {
        fail_beyond(action, block, ledger_filename, blocks.count);
    }
    return blocks.count + 1 - from_end;
}

void note_bad(const ChainBlock& block, std::vector<BadBlock>& bad) {
    // A good block adds nothing, so the size of a list fed with every block of a walk is the
    // number of bad blocks, in chain order.
    if (block.bad) {
        bad.push_back(
            {block.position, block.datetime, block.stored_hash, block.recomputed_hash, block.separator_in});
    }
}

std::string snapshot_description(const std::string& ledger_filename, std::size_t position) {
    return "the snapshot of block " + std::to_string(position) + " in '" + ledger_filename + "'";
}

// A record as a diff shows it: its cells that decrypt under the pass's key, decrypted.
RecordReveal reveal_with(CellDecryptor& cells) {
    // The decryptor is held by reference and must outlive the function returned. That function
    // also returns a reference, so its callers keep `record` and `scratch` alive while they use
    // the result.
    return [&cells](const CsvRecord& record, CsvRecord& scratch) -> const CsvRecord& {
        return cells.decrypt(record, scratch);
    };
}

// A cell as stored, decrypted when it opens under the pass's key.
std::string reveal_cell(CellDecryptor& cells, std::string_view stored) {
    // The decryptor works on whole records, so the cell is wrapped as a record of one field: its
    // bytes, and one end offset equal to its length.
    CsvRecord record;
    record.bytes.assign(stored);
    record.ends.push_back(stored.size());
    CsvRecord scratch;
    // Declared after `scratch`, and so destroyed before it, while the bytes are still there to
    // wipe. The returned string is copied before that happens.
    const WipeOnExit wipe_scratch{scratch.bytes};
    return cells.decrypt(record, scratch).bytes;
}

std::string side_name(const std::string& ledger_filename, std::size_t position, std::string_view datetime) {
    // The tab parts the name from the time, as in the file lines of a unified diff.
    return printable(ledger_filename) + " block " + std::to_string(position) + "\t" + printable(datetime);
}

// Memory enough for any snapshot of the ledger, within a bound: a block's text is never longer
// than the file. Reserved before a snapshot is read, it is filled without being grown and copied;
// the pages left unwritten are never taken.
std::size_t snapshot_room(const std::string& ledger_filename) {
    // 256 MiB. This bounds the reservation, not the snapshot: a longer text still fits, but the
    // string has to grow for it.
    constexpr std::uintmax_t k_most_room = std::uintmax_t{256} << 20;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(ledger_filename, error);
    // A file whose size cannot be read gives 0 and no error here, so a missing ledger is reported
    // by the pass that reads it.
    return error ? 0 : static_cast<std::size_t>(std::min(size, k_most_room));
}

// A snapshot shorter than this has its records read after the pass rather than on a thread of their
// own beside it: the time it would save is less than a thread's start, and the thread's memory
// would not be reused by the diff.
constexpr std::size_t k_read_ahead_beside = std::size_t{16} << 20;

// The snapshots of two blocks, read in one pass. It refers to itself: it stays where it was filled.
struct BlockPair {
    BlockPair() = default;
    BlockPair(const BlockPair&) = delete;
    BlockPair& operator=(const BlockPair&) = delete;

    std::size_t from = 0;  // 0: no block, an empty side
    std::size_t to = 0;
    std::string from_csv;
    std::string to_csv;
    // Followed: `to` comes after `from`, and its text is `to_text`, in pieces of `from_csv` and its
    // own; `from_records` are from_csv's records, read once `from` was read when `ahead`.
    bool followed = false;
    TextPieces to_text;
    bool ahead = false;
    RecordsAhead from_records;
    std::string from_datetime;
    std::string to_datetime;
    std::vector<BadBlock> bad;
};

// Reads blocks `from` and `to` (positions; `from` may be 0 for none) into `pair`, noting each that
// is bad. With `follow`, a later `to` is followed beside `from` as it streams past (FollowedText)
// instead of being kept whole, and with more than one of `threads`, the records of a large `from`
// are read meanwhile on a thread of their own.
void read_pair(const std::string& ledger_filename, std::size_t from, std::size_t to, long long block,
               const ProgressSink& progress, BlockPair& pair, bool follow = false, unsigned threads = 1) {
    pair.from = from;
    pair.to = to;
    pair.followed = follow && from != 0 && from < to;
    const std::size_t last = std::max(from, to);
    const std::size_t room = snapshot_room(ledger_filename);
    std::size_t total = 0;
    std::optional<FollowedText> newer;
    const CsvPieces take_piece = [&newer](std::string_view piece) { newer->add(piece); };
    std::jthread reading_ahead;  // joined as read_pair returns or fails: `pair` is then complete
    const ChainVisitor visit = [&](ChainBlock& b) {
        total = b.position;
        // The snapshot is taken, not copied, unless both ends are this block.
        if (b.position == from) {
            pair.from_csv = from == to ? b.csv : std::move(b.csv);
            pair.from_datetime = b.datetime;
            note_bad(b, pair.bad);
        }
        if (b.position == from && pair.followed) {
            newer.emplace(pair.from_csv, room);
            if (threads > 1 && pair.from_csv.size() >= k_read_ahead_beside) {
                pair.ahead = true;
                reading_ahead = std::jthread([&pair, description = snapshot_description(ledger_filename, from)] {
                    pair.from_records = read_records_ahead(pair.from_csv, description);
                });
            }
        }
        if (b.position == to) {
            if (pair.followed) {
                pair.to_text = newer->finish();
            } else {
                pair.to_csv = std::move(b.csv);
            }
            pair.to_datetime = b.datetime;
            if (to != from) {
                note_bad(b, pair.bad);
            }
        }
        if (b.position < last) {
            b.csv.clear();
            reserve_huge(b.csv, room);
        }
        return b.position < last;
    };
    walk_chain(ledger_filename, "diff", visit, 0, progress, pair.followed ? &take_piece : nullptr, to);
    if (total < last) {
        fail_beyond("diff", block, ledger_filename, total);
    }
}

Report diff_pair(const std::string& ledger_filename, const std::string& skf, BlockPair& pair, const DiffSink& out,
                 unsigned threads) {
    Report report;
    CellDecryptor cells(skf);
    DiffSide old_side;
    DiffSide new_side;
    TextPieces whole = TextPieces::of(pair.to_csv);
    const std::string old_description = snapshot_description(ledger_filename, pair.from);
    // Read after the pass, the earlier snapshot's records pay only where the later one is mostly
    // views of it; else both sides are read as usual, side by side.
    const std::size_t kept = pair.to_text.owned ? pair.to_text.owned->size() : 0;
    if (pair.followed && !pair.ahead && kept <= pair.to_text.size / 2) {
        pair.from_records = read_records_ahead(pair.from_csv, old_description);
    }
    read_diff_sides(pair.from_csv, old_description, pair.followed ? pair.to_text : whole,
                    snapshot_description(ledger_filename, pair.to), reveal_with(cells), old_side, new_side,
                    ParallelReveal{threads, [&cells] { return cells.settled(); }},
                    pair.followed ? &pair.from_records : nullptr);
    pair.from_records = RecordsAhead();  // the sides took what they need
    old_side.name = pair.from == 0 ? "/dev/null" : side_name(ledger_filename, pair.from, pair.from_datetime);
    new_side.name = side_name(ledger_filename, pair.to, pair.to_datetime);
    report.differ = write_record_diff(old_side, new_side, out);
    report.still_encrypted = cells.still_encrypted();
    report.bad = std::move(pair.bad);
    return report;
}

// The name of column `c` in the newer header, or the older's past its end.
std::string_view column_name(const CsvRecord& older, const CsvRecord& newer, std::size_t c) {
    // With 5 columns in the older header and 3 in the newer, columns 0 to 2 take the newer names,
    // 3 and 4 the older ones, and 5 has an empty name.
    if (c < newer.size()) {
        return newer.field(c);
    }
    if (c < older.size()) {
        return older.field(c);
    }
    return {};
}

// `record`, each cell as `shown` maps it, in the CSV dialect's form.
std::string record_text(const CsvRecord& stored, const CellShown& shown) {
    CsvRecord record;
    // The joined cells may be plaintext, so this working copy is wiped on every way out,
    // exceptions included.
    const WipeOnExit wipe_record{record.bytes};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        record.bytes += shown(stored.field(i));
        // Each end is an offset from the start of the record: cells "ab" and "c" give the bytes
        // "abc" and the ends 2 and 3.
        record.ends.push_back(record.bytes.size());
    }
    std::string text;
    append_csv_record(text, record);
    // Cuts the two-byte line end that append_csv_record writes, since the caller puts its own "\n"
    // after the text.
    text.resize(text.size() - 2);
    return printable(text);
}

// The keyed diff of two snapshot texts, taken over, written in `form`; returns whether they differ.
// Only the records that differ as stored are split into fields.
bool write_keyed_diff(std::string old_csv, const std::string& old_description, const std::string& old_name,
                      std::string new_csv, const std::string& new_description, const std::string& new_name,
                      const std::string& skf, const KeyColumn& key, KeyedForm form, const DiffSink& out) {
    SnapshotRecords older;
    SnapshotRecords newer;
    RecordPairing pairing;
    older.text = std::move(old_csv);
    newer.text = std::move(new_csv);
    // The older text is first paired with an empty snapshot, which serves to fill `older`. The
    // second call pairs the newer text with it and leaves in `pairing` the result that diff_paired
    // uses, so the two calls cannot change places.
    pair_records(SnapshotRecords(), older.text, old_description, key, older, pairing);
    pair_records(older, newer.text, new_description, key, newer, pairing);
    CellDecryptor cells(skf);
    // Holds `cells` by reference; both live until the summary has been written.
    const CellShown shown = [&cells](std::string_view stored) { return reveal_cell(cells, stored); };
    // The JSON form gets no such lines, so that its output holds nothing but JSON.
    if (form == KeyedForm::text) {
        out("--- " + old_name + "\n+++ " + new_name + "\n");
    }
    // `a` is the older record and `b` the newer. Either can be null: an added record has no `a`
    // and a removed one no `b`, so each is dereferenced below only under a kind that has it.
    const auto write_change = [&](const RecordChange& change, const CsvRecord* a, const CsvRecord* b) {
        if (form == KeyedForm::json) {
            out(json_line(change_json(change, a, b, older.header, newer.header, shown)));
            return;
        }
        std::string lines;
        switch (change.kind) {
        case RecordChange::Kind::added:
            lines = "+ " + record_text(*b, shown) + "\n";
            break;
        case RecordChange::Kind::removed:
            lines = "- " + record_text(*a, shown) + "\n";
            break;
        case RecordChange::Kind::header:
        case RecordChange::Kind::changed:
            // The label names the record: "(header)" for the header, else its key, or "(no key)"
            // when the change carries none.
            lines = "~ " + (change.kind == RecordChange::Kind::header ? std::string("(header)")
                            : change.key                              ? printable(*change.key)
                                                                      : std::string("(no key)")) + "\n";
            // Only the columns that changed get a line, not the whole record.
            for (const std::size_t c : change.columns) {
                const auto cell = [&](const CsvRecord* record) {
                    // A record may be absent or shorter than the other. If the older has 2 fields
                    // and the newer 3, column 2 is shown as "(none) -> " and the new value.
                    return record == nullptr || c >= record->size() ? std::string("(none)")
                                                                    : printable(shown(record->field(c)));
                };
                lines += "  " + printable(column_name(older.header, newer.header, c)) + ": " + cell(a) + " -> " +
                         cell(b) + "\n";
            }
            break;
        }
        // A change goes out in one call, with all its column lines, so a sink is never handed half
        // a change.
        out(lines);
    };
    // diff_paired hands each change to write_change as it goes and returns the totals at the end,
    // which is why the summary comes after the changes.
    const KeyedDiffSummary summary = diff_paired(older, newer, pairing, key, old_description, new_description,
                                                 write_change, shown);
    if (form == KeyedForm::json) {
        out(json_line(diff_summary_json(summary)));
    } else {
        std::string line = "# " + std::to_string(summary.added) + " added, " + std::to_string(summary.removed) +
                           " removed, " + std::to_string(summary.changed) + " changed, " +
                           std::to_string(summary.unchanged) + " unchanged; cells changed:";
        // Chooses the separator: a space before the first column named and a comma before the
        // later ones, as in "cells changed: price 2, name 1". Columns without a changed cell are
        // left out; if none is named, the line ends in " none".
        bool any = false;
        for (std::size_t c = 0; c < summary.cells_changed.size(); ++c) {
            if (summary.cells_changed[c] != 0) {
                line += std::string(any ? ", " : " ") + printable(summary.column_names[c]) + " " +
                        std::to_string(summary.cells_changed[c]);
                any = true;
            }
        }
        out(line + (any ? "\n" : " none\n"));
    }
    // The header has its own flag beside the three counts, so a change to the header alone still
    // makes the snapshots differ.
    return summary.added + summary.removed + summary.changed != 0 || summary.header_changed;
}

// The position of each end of `range`.
std::pair<std::size_t, std::size_t> resolve_range(const std::string& ledger_filename, BlockRange range) {
    // Braces evaluate from left to right, so when both ends are wrong the error is about `from`.
    // An end counted from the last block costs a counting pass of its own, so a range such as -2
    // to -1 reads the ledger twice before the diff.
    return {resolve_block(ledger_filename, range.from, "diff"), resolve_block(ledger_filename, range.to, "diff")};
}

}  // namespace

Report log_ledger(const Project& project, const std::string& checkpoint_key,
                  const std::function<void(const LogEntry&)>& show, const TrustStore& store,
                  const ProgressSink& progress, bool with_text) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    const CheckpointState* signed_state = checkpoint && checkpoint->state ? &*checkpoint->state : nullptr;
    // What the trust record refutes from the first block alone stops the run before any line is shown.
    const ChainState head = walk_chain(project.ledger, "log", [](ChainBlock&) { return false; });
    require_trust(judge_ledger_trust(look_up_ledger_trust(store, project, head), head, checkpoint),
                  "cannot trust '" + project.ledger + "'");
    // The block that the checkpoint signs is marked when the chain read up to it holds the checkpoint.
    ChainState so_far;
    // Without the text, each block's records are counted as its text streams past: nothing is kept.
    CsvRecordCounter counter;
    const CsvPieces count_piece = [&counter](std::string_view piece) { counter.add(piece); };
    const ChainVisitor visit = [&](ChainBlock& b) {
        const std::size_t records = with_text ? count_csv_records(b.csv) : counter.count();
        counter = CsvRecordCounter();
        LogEntry entry{b.position, b.datetime, b.stored_hash, b.comment, records, b.bad, false, b.csv};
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
    };
    const ChainState chain = walk_chain(project.ledger, "log", visit, watched_block(checkpoint), progress,
                                        with_text ? nullptr : &count_piece);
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

Report extract_block(const Project& project, const std::string& skf, long long block, const std::string& csv_filename,
                     const std::string& checkpoint_key, const TrustStore& store, const CellWork& work) {
    const std::string& ledger_filename = project.ledger;
    // Turned into a position first, as the reading below depends on it; a block counted from the
    // end costs one pass here.
    const std::size_t position = resolve_block(ledger_filename, block, "extract");
    Report report;
    if (!store.warning.empty()) {
        report.notices.push_back(store.warning);
    }
    // The checkpoint is checked when the user holds a record of the ledger, or it and its key are at hand.
    const ChainState head = walk_chain(ledger_filename, "extract", [](ChainBlock&) { return false; });
    const LedgerTrust trust = look_up_ledger_trust(store, project, head);
    // A record that has a fault, or that was displaced, counts as well as a good one. Otherwise
    // damage to the record would switch the checks off.
    const bool recorded = trust.lookup.record || !trust.lookup.fault.empty() || !trust.lookup.displaced.empty();
    const bool checkpointed = has_checkpoint(project);
    // Asks just whether the key file exists; whether it is usable shows when the checkpoint is
    // read.
    const bool key_at_hand = !checkpoint_key.empty() && access(checkpoint_key.c_str(), F_OK) == 0;
    // With no record and a checkpoint whose key is missing, nothing is judged and the block is
    // still extracted. With a record, the checkpoint is read even though its key is not there.
    const bool checked = recorded || (checkpointed && key_at_hand);
    const std::optional<CheckpointReading> reading =
        checked && checkpointed ? read_checkpoint(project, checkpoint_key) : std::nullopt;
    // 0 when there is no state to use, so that it cannot raise the maximum below.
    const std::size_t signed_blocks = reading && reading->state ? reading->state->blocks : 0;
    // Read far enough to judge the block asked for, the checkpoint and the record.
    const std::size_t needed =
        std::max({position, signed_blocks, trust.lookup.record ? trust.lookup.record->blocks : std::size_t{0}});
    std::string snapshot;
    const ChainVisitor take = [&](ChainBlock& b) {
        if (b.position == position) {
            // Taken by move: the hashes are the walk's work, and no later step here reads this
            // block's text from `b`.
            snapshot = std::move(b.csv);
        }
        // With block 3 asked for, 10 blocks signed and 8 recorded, the walk goes on to block 10.
        // Stopping at 3 would leave the checkpoint and the record without the blocks they speak
        // of.
        return b.position < needed;
    };
    // The blocks after the one asked for are only hashed: no second snapshot is held.
    ChainCheck walk(ledger_filename, watched_block(reading));
    walk.action = "extract";
    // The walk holds a pointer to the visitor, so `take` has to live until read_ledger returns.
    walk.visit = &take;
    walk.csv_through = position;
    // A null pointer stands for no progress sink, as an empty one must not be called.
    walk.progress = work.progress ? &work.progress : nullptr;
    read_ledger(ledger_filename, walk);
    const ChainState chain = walk.state();
    // Comes before the judgements, so that a block number past the end is reported as such and not
    // as a fault of trust.
    if (chain.blocks < position) {
        fail_beyond("extract", block, ledger_filename, chain.blocks);
    }
    // Names the position found, unlike fail_beyond: -1 on a ledger of 9 blocks reads "block 9".
    const std::string cause = "cannot extract block " + std::to_string(position) + " of '" + ledger_filename + "'";
    if (reading && !reading->key_warning.empty()) {
        report.notices.push_back(reading->key_warning);
    }
    // Stays empty when nothing was checked, and the end of the function then has no trust to keep.
    std::optional<TrustJudgement> judgement;
    if (checked) {
        judgement = judge_ledger_trust(trust, chain, reading);
        require_trust(*judgement, cause);
        add_trust_findings(*judgement, report.notices);
    }
    // The two ways a checkpoint can go wrong differ in effect. One that gave a state which the
    // chain does not match stops the extraction before the CSV file is written; one that gave no
    // state adds a notice and an error, and the extraction goes on.
    if (reading && reading->state) {
        if (const std::optional<std::string> fault = checkpoint_fault(*reading->state, chain, project)) {
            fail(cause + ": " + *fault);
        }
    } else if (reading) {
        report.notices.push_back(reading->fault);
        ++report.errors;
    }
    for (const BadBlock& bad : chain.bad) {
        // The walk may have gone past the block asked for. With block 3 asked for and blocks 2 and
        // 6 bad, only block 2 is reported, since the snapshot's own history ends at 3.
        if (bad.position <= position) {
            report.bad.push_back(bad);
            ++report.errors;
        }
    }
    // Errors counted so far do not prevent the writing: the file is produced, and the report tells
    // what was wrong.
    report.still_encrypted = write_decrypted_snapshot(skf, snapshot, snapshot_description(ledger_filename, position),
                                                      csv_filename, report.output, work);
    // Needs both a judgement and a count of zero errors; an extraction that checked nothing leaves
    // the trust record alone.
    if (judgement && report.errors == 0) {
        keep_trust(trust, *judgement);
    }
    return report;
}

// The last block's snapshot, its position and time, and its bad mark.
struct LastBlock {
    std::string csv;
    // 0 as long as no block has been read, which is how an empty ledger is recognised.
    std::size_t position = 0;
    std::string datetime;
    std::vector<BadBlock> bad;
};

LastBlock read_last(const std::string& ledger_filename, const ProgressSink& progress) {
    // The last block is known only at the end of the pass: each block's snapshot is kept until the next.
    LastBlock last;
    const std::size_t room = snapshot_room(ledger_filename);
    walk_chain(ledger_filename, "diff", [&](ChainBlock& b) {
        // Swapped, so that the walk reads the next block into the memory of the one before.
        last.csv.swap(b.csv);
        // The swap left the text before last here; clearing drops the text but not the memory. At
        // the first block the string swapped in is new and has no room yet, so the reservation is
        // repeated at each block and the two strings then take turns.
        b.csv.clear();
        reserve_huge(b.csv, room);
        last.position = b.position;
        last.datetime = b.datetime;
        // Forgets the mark of the block before: a diff against the last block does not report
        // earlier bad ones.
        last.bad.clear();
        note_bad(b, last.bad);
        return true;
    }, 0, progress);
    if (last.position == 0) {
        // The block is passed as -1, since the last one is what was wanted; with a total of 0 the
        // message does not print it.
        fail_beyond("diff", -1, ledger_filename, 0);
    }
    return last;
}

Report diff_working_csv(const Project& project, const std::string& skf, const DiffSink& out, unsigned threads,
                        const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    const std::string& csv_filename = project.csv;
    // The ledger is read before the working CSV, so if both fail the error is the ledger's.
    LastBlock last = read_last(ledger_filename, progress);
    Report report;
    report.bad = std::move(last.bad);
    // The working CSV is compared as update would store it: its line ends made LF.
    std::string working = normalise_line_ends(read_file(csv_filename, "working CSV"));
    CellDecryptor cells(skf);
    DiffSide old_side;
    DiffSide new_side;
    // `last` and `working` stay in place until write_record_diff is done, so that the sides may
    // refer to their text.
    read_diff_sides(last.csv, snapshot_description(ledger_filename, last.position), working, "'" + csv_filename + "'",
                    reveal_with(cells), old_side, new_side,
                    ParallelReveal{threads, [&cells] { return cells.settled(); }});
    old_side.name = side_name(ledger_filename, last.position, last.datetime);
    new_side.name = printable(csv_filename);
    report.differ = write_record_diff(old_side, new_side, out);
    // Taken once both sides have been through the decryptor, as in diff_pair.
    report.still_encrypted = cells.still_encrypted();
    return report;
}

Report diff_block(const Project& project, const std::string& skf, long long block, const DiffSink& out,
                  unsigned threads, const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    const std::size_t position = resolve_block(ledger_filename, block, "diff");
    BlockPair pair;
    read_pair(ledger_filename, position - 1, position, block, progress, pair, true, threads);
    return diff_pair(ledger_filename, skf, pair, out, threads);
}

Report diff_blocks(const Project& project, const std::string& skf, BlockRange range, const DiffSink& out,
                   unsigned threads, const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    const auto [from, to] = resolve_range(ledger_filename, range);
    BlockPair pair;
    read_pair(ledger_filename, from, to, from > to ? range.from : range.to, progress, pair, true, threads);
    return diff_pair(ledger_filename, skf, pair, out, threads);
}

Report diff_blocks_keyed(const Project& project, const std::string& skf, BlockRange range, const KeyColumn& key,
                         KeyedForm form, const DiffSink& out, const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    const auto [from, to] = resolve_range(ledger_filename, range);
    BlockPair pair;
    read_pair(ledger_filename, from, to, from > to ? range.from : range.to, progress, pair);
    Report report;
    report.differ = write_keyed_diff(std::move(pair.from_csv), snapshot_description(ledger_filename, from),
                                     side_name(ledger_filename, from, pair.from_datetime), std::move(pair.to_csv),
                                     snapshot_description(ledger_filename, to),
                                     side_name(ledger_filename, to, pair.to_datetime), skf, key, form, out);
    report.bad = std::move(pair.bad);
    return report;
}

Report diff_working_csv_keyed(const Project& project, const std::string& skf, const KeyColumn& key, KeyedForm form,
                              const DiffSink& out, const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    LastBlock last = read_last(ledger_filename, progress);
    // Line ends are made LF as in diff_working_csv; otherwise a file with CRLF ends could differ
    // from the stored snapshot in its line ends alone.
    std::string working = normalise_line_ends(read_file(project.csv, "working CSV"));
    Report report;
    report.differ = write_keyed_diff(std::move(last.csv), snapshot_description(ledger_filename, last.position),
                                     side_name(ledger_filename, last.position, last.datetime), std::move(working),
                                     "'" + project.csv + "'", printable(project.csv), skf, key, form, out);
    report.bad = std::move(last.bad);
    return report;
}

namespace {

// A block's facts, holding their texts.
struct OwnedFacts {
    // Copies, because the facts are needed after the walk, when the block they came from has been
    // replaced by later ones.
    std::string datetime;
    std::string digest;
    std::string comment;
    // Stays 0 except for the block blamed, whose count is filled in after the walk.
    std::size_t records = 0;
    bool bad = false;

    // The number is passed in because it is not stored: block n is the element n - 1 of the list.
    BlockFacts facts(std::size_t number) const {
        return {number, datetime, digest, comment, records, bad, false};
    }
};

}  // namespace

Report blame_ledger(const Project& project, long long block, const KeyColumn& key,
                    const std::function<void(const BlameLine&)>& show, const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    // The last block is the one the walk ends at: it costs no pass that counts the blocks.
    const bool last = block == -1;
    // 0 is a placeholder for the last block, replaced by the total once the walk has ended.
    std::size_t position = last ? 0 : resolve_block(ledger_filename, block, "blame");
    ChainBlame blame(key);
    std::vector<OwnedFacts> facts;
    Report report;
    std::size_t total = 0;
    walk_chain(ledger_filename, "blame", [&](ChainBlock& b) {
        total = b.position;
        // One entry for each block, in chain order and without gaps; the lookup by block number
        // below relies on it.
        facts.push_back({std::string(b.datetime), std::string(b.stored_hash), std::string(b.comment), 0, b.bad});
        note_bad(b, report.bad);
        // Every block from the first on is added, in order, not just the one asked for: who last
        // touched a record can be told only from the whole history up to it.
        blame.add_snapshot(b.position, b.csv, snapshot_description(ledger_filename, b.position));
        // For the last block the walk runs to the end; otherwise it stops at the position, so
        // later changes have no say in the blame.
        return last || b.position < position;
    }, 0, progress);
    position = last ? total : position;
    // The second test is needed for the last block of an empty ledger: there the position has just
    // been set to the total, 0, and the first test would let it through.
    if (total < position || total == 0) {
        fail_beyond("blame", block, ledger_filename, total);
    }
    // Taken after the walk, so it holds the records of the last snapshot added, the block being
    // blamed.
    const CsvTable table = blame.table();
    const std::optional<std::size_t> key_column = find_key_column(table, key);
    // Fails only when a key was asked for and this block's header lacks it; without a key the
    // lines are shown with none.
    if (key && !key_column) {
        fail("cannot blame block " + std::to_string(position) + " of '" + ledger_filename + "': its header has no column '" +
             *key + "'");
    }
    // Counts the header too, as row 0 of the table is the header. The list cannot be empty here,
    // as an empty ledger has failed above.
    facts.back().records = table.size();
    for (std::size_t r = 0; r < table.size(); ++r) {
        // Block numbers start at 1 and the list at 0, hence the - 1 below: a row last changed by
        // block 4 takes its facts from element 3.
        const std::size_t by = blame.blocks()[r];
        // No key is given for the header, without a key column, or for a record too short to reach
        // that column, which must not be read past its end.
        const std::optional<std::string_view> k =
            r > 0 && key_column && *key_column < table.fields(r) ? std::optional(table.field(r, *key_column))
                                                                  : std::nullopt;
        const BlockFacts f = facts[by - 1].facts(by);
        // Rows are numbered from 1 for the reader, the header being 1. What is passed lives only
        // for the length of the call.
        show({table, r + 1, k, f});
    }
    report.errors = static_cast<int>(report.bad.size());
    return report;
}

namespace {

// Whether `cell` reads as an encrypted value: Base64 of 64 to 2048 bytes, the ciphertext sizes
// of the RSA keys a value can be made with.
bool looks_encrypted(std::string_view cell) {
    // 64 bytes in Base64 take 86 characters without padding and 88 with it, so a shorter cell
    // cannot qualify and is turned away without being decoded.
    if (cell.size() < 86) {
        return false;
    }
    const std::optional<std::string> bytes = decode_value(cell);
    // In key sizes the range is 512 to 16384 bits. This is a test of form: a long Base64 text that
    // was never encrypted passes too.
    return bytes && bytes->size() >= 64 && bytes->size() <= 2048;
}

// "cells: 4096-bit RSA, the size of public.qfp, sha256:FP" for the encrypted cells of `last` (none:
// empty): their key's size, and whether the public key file `pbkf` has that size, named by its fingerprint.
std::string cells_key_line(const SnapshotRecords& last, const std::string& description, const std::string& pbkf) {
    // A set keeps each size once and in ascending order, however many cells have it.
    std::set<std::size_t> sizes;
    CsvRecord record;
    for (std::size_t r = 0; r < last.size(); ++r) {
        last.read(r, record, description);
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (looks_encrypted(record.field(i))) {
                // Read without a test, as looks_encrypted has just decoded the same cell with
                // success.
                sizes.insert(decode_value(record.field(i))->size());
            }
        }
    }
    if (sizes.empty()) {
        return {};
    }
    std::string line = "cells: ";
    for (const std::size_t bytes : sizes) {
        // Sizes of 256 and 512 bytes give "2048-bit and 4096-bit"; the first gets no " and "
        // before it.
        line += (bytes == *sizes.begin() ? "" : " and ") + std::to_string(bytes * 8) + "-bit";
    }
    line += " RSA";
    // A public key file that is missing or cannot be read changes the wording of this line and
    // does not fail the report.
    if (access(pbkf.c_str(), F_OK) != 0) {
        return line + "; no " + pbkf + " to name the key";
    }
    PkeyPtr key{nullptr, &EVP_PKEY_free};
    try {
        key = read_rsa_key(pbkf);
    } catch (const std::runtime_error&) {
        return line + "; " + pbkf + " is not a key that can name it";
    }
    const std::size_t k = modulus_bytes(key.get());
    // Cells of two sizes cannot all belong to one key, so they count as not the same even if one
    // size fits. A match says that the size fits, not that this key made the cells, and the text
    // claims no more.
    const bool same = sizes.size() == 1 && *sizes.begin() == k;
    return line + (same ? ", the size of " : ", not the size of ") + pbkf +
           (same ? "" : " (" + std::to_string(k * 8) + "-bit)") + ", sha256:" + public_key_fingerprint(key.get());
}

// "checkpoint: Ed25519 sha256:FP (signing.qfp)" for the key that verified the project's checkpoint;
// else the key id its signature names; empty when the project has no checkpoint.
std::string checkpoint_key_line(const std::optional<CheckpointReading>& reading, const std::string& checkpoint_key) {
    if (!reading) {
        return {};
    }
    // The order matters: a known fingerprint comes first, and the key id from the signature is a
    // fallback for a checkpoint that was not verified.
    if (!reading->key_sha256.empty()) {
        return "checkpoint: Ed25519 sha256:" + reading->key_sha256 + " (" + checkpoint_key + ")";
    }
    if (!reading->note_key_id) {
        return "checkpoint: not verified";
    }
    // Eight hexadecimal digits and the terminating zero. An id of 0x1a2b is padded to 00001a2b.
    char id[9];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(*reading->note_key_id));
    return std::string("checkpoint: not verified; its signature names key id ") + id;
}

ReportChange::Kind report_kind(RecordChange::Kind kind) {
    switch (kind) {
    case RecordChange::Kind::header:
        return ReportChange::Kind::header;
    case RecordChange::Kind::added:
        return ReportChange::Kind::added;
    case RecordChange::Kind::removed:
        return ReportChange::Kind::removed;
    case RecordChange::Kind::changed:
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration. Without a default label, a compiler can warn when a kind is added and not
        // handled here.
        break;
    }
    return ReportChange::Kind::changed;
}

}  // namespace

Report report_ledger(const Project& project, const std::string& skf, const std::string& pbkf,
                     const std::string& checkpoint_key, const std::string& html_filename, const TrustStore& store,
                     const ProgressSink& progress) {
    const std::string& ledger_filename = project.ledger;
    std::vector<ReportBlock> blocks;
    ReportVerification verification;
    std::size_t signed_block = 0;
    CellDecryptor cells(skf);
    // The blocks' sections follow the head, which lists every block: they are kept until the pass ends.
    std::string sections;
    const HtmlSink section_sink = [&sections](std::string_view piece) { sections.append(piece); };
    SnapshotRecords older;
    SnapshotRecords newer;
    RecordPairing pairing;
    std::string old_description;
    std::string new_description;
    // A snapshot that cannot be read fails the report once the chain has been read and judged.
    std::exception_ptr unreadable;
    const auto add_changes = [&](const ReportBlock& block, std::string_view csv) {
        std::swap(older, newer);
        std::swap(old_description, new_description);
        new_description = snapshot_description(ledger_filename, block.number);
        pair_records(older, csv, new_description, std::nullopt, newer, pairing);
        // Cells as shown: decrypted when they open, else "encrypted" when they read as a value.
        std::deque<std::string> texts;  // the cells shown; a deque keeps them in place as it grows
        std::vector<ReportChange> changes;
        std::size_t not_shown = 0;
        const auto cells_of = [&](const CsvRecord* record, const std::vector<std::size_t>& changed,
                                  std::vector<ReportCell>& out) {
            for (std::size_t i = 0; record != nullptr && i < record->size(); ++i) {
                const std::string_view stored = record->field(i);
                ReportCell cell{{}, std::find(changed.begin(), changed.end(), i) != changed.end(), false};
                const bool value = looks_encrypted(stored);
                std::string plain = value ? reveal_cell(cells, stored) : std::string(stored);
                cell.encrypted = value && plain == stored;
                cell.text = texts.emplace_back(std::move(plain));
                out.push_back(cell);
            }
        };
        const KeyedDiffSummary summary = diff_paired(
            older, newer, pairing, std::nullopt, old_description, new_description,
            [&](const RecordChange& change, const CsvRecord* a, const CsvRecord* c) {
                if (changes.size() >= k_report_changes) {
                    ++not_shown;
                    return;
                }
                ReportChange shown;
                shown.kind = report_kind(change.kind);
                shown.old_row = change.old_row;
                shown.new_row = change.new_row;
                cells_of(a, change.columns, shown.old_cells);
                cells_of(c, change.columns, shown.new_cells);
                changes.push_back(std::move(shown));
            },
            [&cells](std::string_view stored) { return reveal_cell(cells, stored); });
        std::vector<std::string_view> columns;
        for (std::size_t i = 0; i < newer.header.size(); ++i) {
            columns.push_back(newer.header.field(i));
        }
        write_changes_head(section_sink, block, {summary.added, summary.removed, summary.changed}, columns);
        for (const ReportChange& change : changes) {
            write_record_change(section_sink, change);
        }
        write_changes_tail(section_sink, not_shown);
    };
    Report report = log_ledger(project, checkpoint_key, [&](const LogEntry& e) {
        const std::optional<std::string> iso = iso8601_utc(e.datetime);
        blocks.push_back({e.position, iso ? *iso : std::string(e.datetime), std::string(e.comment), e.records,
                          std::string(e.stored_hash), e.bad});
        if (e.bad) {
            verification.bad_blocks.push_back({e.position, "its stored digest does not match"});
        }
        if (e.checkpoint) {
            signed_block = e.position;
        }
        if (!unreadable) {
            try {
                add_changes(blocks.back(), e.csv);
            } catch (const std::runtime_error&) {
                unreadable = std::current_exception();
            }
        }
    }, store, progress, true);
    verification.errors = static_cast<std::size_t>(report.errors);
    if (signed_block != 0) {
        verification.checkpoint = "verified: signs block " + std::to_string(signed_block);
    } else if (!report.notices.empty()) {
        for (const std::string& notice : report.notices) {
            verification.checkpoint += (verification.checkpoint.empty() ? "" : "; ") + notice;
        }
    } else {
        verification.checkpoint = "none";
    }
    AtomicFile file(html_filename, FileAccess::ordinary, "HTML report");
    if (unreadable) {
        std::rethrow_exception(unreadable);
    }
    for (std::string line : {cells_key_line(newer, new_description, pbkf),
                             checkpoint_key_line(read_checkpoint(project, checkpoint_key), checkpoint_key)}) {
        if (!line.empty()) {
            verification.key_ids.push_back(std::move(line));
        }
    }
    const HtmlSink sink = [&file](std::string_view piece) { file.write(piece); };
    write_report_head(sink, "quillfen report: " + ledger_filename, verification, blocks);
    sink(sections);
    write_report_tail(sink);
    // A report that shows a decrypted cell is as private as the key that opened it.
    StillEncrypted shown = cells.still_encrypted();
    keep_decrypted_private(file, html_filename, shown);
    report.still_encrypted.narrowed_file = shown.narrowed_file;
    report.still_encrypted.narrowed_from = shown.narrowed_from;
    file.commit();
    return report;
}

}  // namespace qf
