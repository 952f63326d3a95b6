// init, update, validate and extract: creating, extending, checking and reading a project's chain.
#include "operations/ledger_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/lock.hpp"
#include "common/ossl.hpp"
#include "common/private_edit.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"
#include "formats/chain.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "formats/plain_copy.hpp"
#include "formats/rekey_pass.hpp"
#include "formats/sticky_columns.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// The working CSV as a snapshot: UTF-8 with LF line ends, holding only what a ledger can store.
std::string checked_snapshot(std::string text, const std::string& csv_filename) {
    std::string snapshot = std::move(text);
    snapshot.resize(normalise_line_ends_in_place(snapshot.data(), snapshot.size()));
    const auto where = [&](std::size_t pos) {
        const TextPosition p = position_of(snapshot, pos);
        return "'" + csv_filename + "' line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    };
    if (const std::size_t bad = find_invalid_utf8(snapshot); bad != std::string::npos) {
        fail("cannot update ledger: " + where(bad) + " is not valid UTF-8");
    }
    if (std::size_t bad = find_unstorable(snapshot); bad != std::string::npos) {
        const std::string place = where(bad);
        const char32_t cp = next_code_point(snapshot, bad);
        fail("cannot update ledger: " + place + " holds " + code_point_name(cp) + ", which a ledger cannot store");
    }
    return snapshot;
}

std::string read_snapshot(const std::string& csv_filename) {
    return checked_snapshot(read_file(csv_filename, "working CSV"), csv_filename);
}

// A comment must read back unchanged and keep the digest's input unambiguous.
void check_comment(std::string_view comment) {
    const auto refuse = [](const std::string& why) { fail("cannot update ledger: the message " + why); };
    if (const std::size_t bad = find_invalid_utf8(comment); bad != std::string::npos) {
        refuse("is not valid UTF-8");
    }
    if (const std::string_view fault = find_split_fault(comment, {}); fault == k_comment_name) {
        refuse("holds \" | \", which separates the texts that a block's digest covers");
    } else if (fault == k_comment_start) {
        refuse("begins with \"| \", which after the separator \" | \" reads as a second separator");
    }
    if (std::size_t bad = find_unstorable(comment); bad != std::string::npos) {
        refuse("holds " + code_point_name(next_code_point(comment, bad)) + ", which a ledger cannot store");
    }
    std::size_t chars = 0;
    for (const char c : comment) {
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    if (chars > k_max_comment_chars) {
        refuse("is " + std::to_string(chars) + " characters long; at most " + std::to_string(k_max_comment_chars) +
               " are allowed");
    }
}

}  // namespace

Report initialize_project(const Project& project) {
    const std::string& ledger_filename = project.ledger;
    const std::string& csv_filename = project.csv;
    struct stat st {};
    if (lstat(ledger_filename.c_str(), &st) == 0) {
        fail("cannot initialize project '" + project.name + "': its ledger '" + ledger_filename +
             "' exists, with the project's history; remove it first to start anew");
    }
    // The user's own table is kept, for the first update to record.
    const bool keep_csv = stat(csv_filename.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    Block genesis;
    genesis.csv = k_genesis_snapshot;
    genesis.comment = k_genesis_comment;
    genesis.datetime = utc_timestamp();
    genesis.hash = hash_block(k_genesis_previous_hash, genesis.csv, genesis.comment, genesis.datetime);
    // A working CSV that cannot be written safely stops the run before the ledger is touched.
    (void)resolve_output_path(csv_filename, "working CSV");
    write_new_ledger(ledger_filename, genesis);
    Report report;
    if (keep_csv) {
        report.notices.push_back("kept the working CSV '" + csv_filename + "', which the first update records");
    } else {
        write_file_atomic(csv_filename, k_genesis_snapshot, FileAccess::ordinary, "working CSV");
    }
    return report;
}

namespace {

// Fails, before anything is written, when the trust record refutes the checkpoint of the chain
// found by `before`, or when the signing key is at hand and `before` holds blocks that no
// checkpoint the user checked covered, unless `accept`.
void require_signable(const Project& project, const std::optional<CheckpointKeeper>& keeper, const LedgerTrust& trust,
                      const ChainState& before, bool accept) {
    const bool signing = keeper && keeper->key;
    std::optional<CheckpointReading> reading;
    if (keeper) {
        reading = CheckpointReading{};
        if (signing) {
            reading->state = keeper->signed_state;
            reading->key_sha256 = signing_key_sha256(keeper->key.get());
        }
    }
    const std::string cause = "cannot update '" + project.ledger + "'";
    require_trust(judge_ledger_trust(trust, before, reading), cause);
    if (signing) {
        require_extension(*keeper, before, project);
        const std::size_t covered = covered_blocks(trust, keeper->signed_state.blocks);
        if (covered < before.blocks && !accept) {
            fail(cause + ": it would sign " + block_span(covered, before.blocks) +
                 ", which no checkpoint you checked covers; check them ('quillfen log', 'quillfen diff "
                 "--block N') and sign them with --accept");
        }
    }
}

// require_signable for the ledger as it stands, read once more: edit asks it before the editor opens.
void require_signable_now(const Project& project, const TrustStore& store, bool accept) {
    const std::optional<CheckpointKeeper> keeper = open_checkpoint(project);
    if (keeper) {
        require_matching_signing_pair();
    } else if (store.directory.empty()) {
        return;
    }
    const bool signing = keeper && keeper->key;
    ChainCheck chain(project.ledger, keeper ? keeper->signed_state.blocks : 0, signing);
    read_ledger(project.ledger, chain);
    const ChainState before = chain.state(!signing);
    require_signable(project, keeper, look_up_ledger_trust(store, project, before), before, accept);
}

// Appends one block whose comment is `comment` and whose snapshot `make_snapshot` makes from the
// ledger's last one (which it may take), handing it to its last argument in pieces, and putting what
// it encrypts into the report; then signs or reports the checkpoint as update always has, signing
// only what the user's trust record allows (see update_ledger). Whatever `make_snapshot` throws
// leaves every file as it was.
using SnapshotMaker = std::function<void(std::string& last_snapshot, const std::string& previous_hash,
                                         Report& report, const CsvSink& output)>;

Report append_snapshot(const Project& project, std::string_view comment, const TrustStore& store, bool accept,
                      const SnapshotMaker& make_snapshot) {
    const std::string& ledger_filename = project.ledger;
    check_comment(comment);
    const std::optional<CheckpointKeeper> keeper = open_checkpoint(project);
    if (keeper) {
        require_matching_signing_pair();
    }
    const std::size_t signed_blocks = keeper ? keeper->signed_state.blocks : 0;
    const bool signing = keeper && keeper->key;
    // Without the signing key the chain is only counted, not hashed.
    ChainCheck chain(ledger_filename, signed_blocks, signing);
    LastText last_hash(k_hash_name);
    LastText last_snapshot(k_csv_name);
    BothEvents texts(last_hash, last_snapshot);
    BothEvents both(chain, texts);
    // The chain is followed when a checkpoint or the user's trust record may need it.
    LedgerEvents& observer = keeper || !store.directory.empty() ? static_cast<LedgerEvents&>(both) : texts;
    std::size_t blocks = 0;
    Block block;
    Report report;
    std::unique_ptr<AtomicFile> checkpoint;
    if (!store.warning.empty()) {
        report.notices.push_back(store.warning);
    }
    LedgerTrust trust;
    ChainState before;
    TrustJudgement after;
    append_streamed_block(ledger_filename, observer, [&](const CsvSink& write) {
        before = chain.state(!signing);
        blocks = before.blocks + 1;
        trust = look_up_ledger_trust(store, project, before);
        require_signable(project, keeper, trust, before, accept);
        const std::string& previous_hash = last_hash.require(ledger_filename);
        // The new snapshot goes to the ledger, its digest and the comparison with the last one as it
        // is made; the last one is compared by its digest, so the maker may let it go.
        std::string& last = last_snapshot.found_text;
        const std::size_t last_size = last.size();
        const std::string last_digest = hash_block(previous_hash, last, {}, {});
        BlockDigest digest(previous_hash);
        std::size_t made = 0;
        make_snapshot(last, previous_hash, report, [&](std::string_view piece) {
            made += piece.size();
            digest.add_csv(piece);
            write(piece);
        });
        const bool same = made == last_size && digest.peek({}, {}) == last_digest;
        block.comment = comment;
        block.datetime = utc_timestamp();
        block.hash = digest.finish(block.comment, block.datetime);
        if (same) {
            report.notices.push_back("'" + project.csv + "' holds the last snapshot unchanged; the new block records it again");
        }
        if (signing) {
            // The state about to be signed is judged before the ledger is touched.
            ChainState grown = before;
            grown.stored_hashes.push_back(block.hash);
            grown.blocks = blocks;
            CheckpointReading signed_now;
            signed_now.state = CheckpointState{ledger_origin(project), blocks, block.hash, {}, {}};
            signed_now.key_sha256 = signing_key_sha256(keeper->key.get());
            after = judge_ledger_trust(trust, grown, signed_now);
            require_trust(after, "cannot update '" + ledger_filename + "'");
            // The new checkpoint is written in full before the ledger is replaced: when it cannot be,
            // the ledger stays as it was.
            checkpoint = prepare_checkpoint(project, keeper->key.get(), blocks, block.hash, ledger_identity(before));
        }
        return block;
    });
    // The ledger is in place first: a crash before the checkpoint leaves blocks it does not cover.
    if (checkpoint) {
        checkpoint->rename_into_place();
        add_trust_findings(after, report.notices);
        keep_trust(trust, after);
    } else if (keeper && signed_blocks < blocks) {
        const std::string first = std::to_string(signed_blocks + 1);
        const std::string range =
            signed_blocks + 1 == blocks ? "block " + first : "blocks " + first + " to " + std::to_string(blocks);
        report.notices.push_back("checkpoint '" + project.checkpoint + "' does not cover " + range +
                                 ": no signing key '" + k_signing_private_key_file + "' to sign them");
    }
    return report;
}

}  // namespace

Report update_ledger(const Project& project, const std::string& publickeyfilename, std::string_view comment,
                     const std::optional<std::string>& declassify, const Warn& warn, const TrustStore& store,
                     bool accept, const CellWork& work) {
    return append_snapshot(project, comment, store, accept,
                           [&](std::string& last_snapshot, const std::string&, Report& report,
                               const CsvSink& output) {
        // The last snapshot is judged and let go before the working CSV is read, so the two are never
        // held at once; a fault of the working CSV is still the one reported first.
        std::optional<ColumnHistory> history;
        std::exception_ptr refused;
        try {
            history.emplace(judge_columns(std::move(last_snapshot), project.ledger, publickeyfilename, warn));
        } catch (const std::runtime_error&) {
            refused = std::current_exception();
        }
        const std::string working = read_snapshot(project.csv);
        if (refused) {
            std::rethrow_exception(refused);
        }
        SealPlan plan = plan_sealing(std::move(*history), working, project.csv, project.ledger, publickeyfilename,
                                     declassify, warn);
        seal_snapshot(working, plan.sealed, plan.key ? &*plan.key : nullptr, project.csv, project.ledger,
                      report.encrypted, output, work);
    });
}

Report rekey_ledger(const Project& project, const std::string& skf, const std::string& pbkf,
                    const Warn& warn, const TrustStore& store, bool accept, const CellWork& work) {
    const PkeyPtr old_key = read_pkcs1_pem(skf, KeyPart::private_key);
    ValueEncryptor new_key = load_cell_key(pbkf, warn);
    const PkeyPtr new_public = read_pkcs1_pem(pbkf, KeyPart::public_key);
    const std::string fingerprint = public_key_fingerprint(new_public.get());
    std::size_t cells = 0;
    Report report = append_snapshot(project, std::string(k_rekey_comment_start) + fingerprint, store, accept,
                                    [&](std::string& last_snapshot, const std::string&, Report&,
                                        const CsvSink& output) {
        const std::string description = "the last snapshot in '" + project.ledger + "'";
        std::string rekeyed;
        try {
            rekeyed = rekey_snapshot(last_snapshot, old_key.get(), new_key, description, cells, work);
        } catch (const std::runtime_error& e) {
            fail("cannot rekey ledger '" + project.ledger + "': " + e.what());
        }
        output(rekeyed);
    });
    report.new_key_fingerprint = fingerprint;
    report.rekeyed_cells = cells;
    return report;
}

Report edit_table(const Project& project, const std::string& skf, const std::string& pbkf, std::string_view comment,
                  const std::optional<std::string>& declassify, const Warn& warn, const TrustStore& store,
                  bool accept, const CellWork& work) {
    check_comment(comment);
    LastText last_hash(k_hash_name);
    LastText last_snapshot(k_csv_name);
    BothEvents texts(last_hash, last_snapshot);
    read_ledger(project.ledger, texts);
    const std::string started_at = last_hash.require(project.ledger);
    require_signable_now(project, store, accept);
    const PlainCopy copy =
        make_plain_copy(last_snapshot.require(project.ledger), skf, "the last snapshot in '" + project.ledger + "'",
                        work.threads);
    // Recording the edit reads the ledger again: its last snapshot need not wait for the editor.
    std::string().swap(last_snapshot.found_text);
    // The file is named after the target the user gave, never after anything the ledger holds.
    const std::string& csv = project.csv;
    PrivateFile file(csv.substr(csv.find_last_of('/') + 1), copy.text);
    run_editor(file.path());
    std::string edited = file.read();
    const WipeOnExit wipe_edited{edited};
    if (edited == copy.text) {
        return {};
    }
    const ProjectLock lock(project.ledger);
    Report report = append_snapshot(project, comment, store, accept,
                                    [&](std::string& last, const std::string& previous_hash, Report& out,
                                        const CsvSink& output) {
        if (previous_hash != started_at) {
            file.keep();
            fail("cannot record the edit: ledger '" + project.ledger +
                 "' gained a block while the editor was open; the edited file is kept at '" + file.path() +
                 "' (remove it when done)");
        }
        const std::string working =
            restore_values(checked_snapshot(edited, file.path()), copy, "'" + file.path() + "'");
        SealPlan plan = plan_sealing(judge_columns(std::move(last), project.ledger, pbkf, warn), working, file.path(),
                                     project.ledger, pbkf, declassify, warn);
        seal_snapshot(working, plan.sealed, plan.key ? &*plan.key : nullptr, file.path(), project.ledger,
                      out.encrypted, output, work);
    });
    report.recorded = true;
    return report;
}

Report validate_ledger(const Project& project, const std::string& checkpoint_key, const TrustStore& store,
                       const ProgressSink& progress) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    ChainState chain = read_chain(project.ledger, watched_block(checkpoint), progress);
    const ChainState kept = chain;
    Report report = judge_ledger(std::move(chain), checkpoint, project);
    judge_and_keep_trust(store, project, kept, checkpoint, report);
    return report;
}

Report extract_csv(const Project& project, const std::string& skf, const std::string& csv_filename,
                   const std::string& checkpoint_key, const TrustStore& store, const CellWork& work) {
    const std::string& ledger_filename = project.ledger;
    ChainCheck chain(ledger_filename, 0, false);
    chain.progress = work.progress ? &work.progress : nullptr;
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    read_ledger(ledger_filename, both);
    const std::string& text = snapshot.require(ledger_filename);
    Report report;
    const ChainState state = chain.state(true);
    report.uncovered = state.uncovered;
    const bool checkpointed = has_checkpoint(project);
    if (!store.warning.empty()) {
        report.notices.push_back(store.warning);
    }
    const LedgerTrust trust = look_up_ledger_trust(store, project, state);
    const bool key_at_hand = !checkpoint_key.empty() && access(checkpoint_key.c_str(), F_OK) == 0;
    std::optional<TrustJudgement> judgement;
    if (!trust.directory.empty() && (trust.lookup.record || !trust.lookup.fault.empty() ||
                                     !trust.lookup.displaced.empty() || (checkpointed && key_at_hand))) {
        const std::optional<CheckpointReading> reading =
            checkpointed ? read_checkpoint(project, checkpoint_key) : std::nullopt;
        if (reading && !reading->key_warning.empty()) {
            report.notices.push_back(reading->key_warning);
        }
        judgement = judge_ledger_trust(trust, state, reading);
        require_trust(*judgement, "cannot extract '" + ledger_filename + "'");
        add_trust_findings(*judgement, report.notices);
    }
    for (const UncoveredElement& element : report.uncovered) {
        if (element.name == k_csv_name && checkpointed) {
            fail("cannot extract '" + ledger_filename + "': its last <csv> element, " + element.where +
                 ", is not the snapshot of the last block, which the checkpoint '" + project.checkpoint +
                 "' covers");
        }
    }
    report.still_encrypted =
        write_decrypted_snapshot(skf, text, "the last snapshot in '" + ledger_filename + "'", csv_filename, report.output, work);
    if (judgement) {
        keep_trust(trust, *judgement);
    }
    return report;
}

}  // namespace qf
