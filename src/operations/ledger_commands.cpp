// init, update, validate and extract: creating, extending, checking and reading a project's chain.
#include "operations/ledger_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/names.hpp"
#include "formats/chain.hpp"
#include "formats/csv.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "operations/checkpoint_commands.hpp"
#include "operations/table_commands.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace qf {
namespace {

// The working CSV as a snapshot: UTF-8 with LF line ends, holding only what a ledger can store.
std::string read_snapshot(const std::string& csv_filename) {
    std::string snapshot = normalise_line_ends(read_file(csv_filename, "working CSV"));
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

// The fields of a block, in the order ChainCheck::fields holds them.
constexpr std::array<std::string_view, 4> k_field_names = {k_hash_name, k_csv_name, k_comment_name, k_datetime_name};

// Checks the chain as a pass over a ledger reads it, holding one block's texts at a time. The
// blocks are the root's children named `block`; each one's fields are its first children named
// `hash`, `csv`, `comment` and `datetime`. It also follows the last `csv` and the last `hash`
// element, which extract and update take, to tell whether each is that field of the last block.
struct ChainCheck final : LedgerEvents {
    explicit ChainCheck(const std::string& ledger_filename, std::size_t watched = 0, bool recompute_digests = true)
        : filename(ledger_filename), watch(watched), recompute(recompute_digests) {}
    ChainCheck(const ChainCheck&) = delete;
    ChainCheck& operator=(const ChainCheck&) = delete;
    ~ChainCheck() override;
    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    bool done() const override { return stopped; }
    // After a complete pass: validate_ledger's count and `bad` blocks, or its failure.
    int finish(std::vector<BadBlock>* bad);
    // After a complete pass: everything found, or the failure of finish() unless `lenient`, for
    // a command that reads no block's fields.
    ChainState state(bool lenient = false);

    // One step of an element's path, "name[n]", linked to its parent's: an element's path is
    // kept in constant space however deep it stands, and spelt out only for the message.
    struct PathStep {
        std::string step;
        std::shared_ptr<PathStep> parent;
    };
    // The last element of one name met so far, and the block whose field it is (0: none).
    struct LastSeen {
        bool found = false;
        std::size_t field_of = 0;
        std::shared_ptr<PathStep> where;
    };
    // An open element: its path, and how many children of each name it has had so far.
    struct Frame {
        std::shared_ptr<PathStep> path;
        std::map<std::string, std::size_t, std::less<>> children;
    };

    const std::string& filename;
    std::size_t watch;                       // the block whose stored hash is kept, or 0
    bool recompute;                          // false: only the structure is followed, nothing is hashed
    std::string_view action = "validate";    // the work that fails, in the message on a missing field
    const ChainVisitor* visit = nullptr;     // sees each complete block; then `found` stays empty
    bool stopped = false;                    // the visitor needs no further block
    int bad_count = 0;
    std::vector<BadBlock> found;
    std::string watched_hash;
    std::string last_stored_hash;            // of the last block closed
    std::string previous_hash{k_genesis_previous_hash};
    std::string missing;                     // the first block lacking a field, as a failure message
    std::size_t depth = 0;                   // elements open
    std::size_t position = 0;                // blocks met so far
    bool in_block = false;
    std::array<std::string, 4> fields;       // hash, csv, comment, datetime of the open block
    std::array<bool, 4> seen{};
    int capturing = -1;                      // the field whose text is being kept, or -1
    std::vector<Frame> frames;               // the open elements, root first
    LastSeen last_csv;
    LastSeen last_hash;
};

// "/Quillfen/block[2]/csv[1]"; a path deeper than a line can show keeps its root and its last steps.
template <typename Step>
std::string spell_path(const Step* step) {
    constexpr std::size_t k_steps_shown = 8;
    std::vector<const std::string*> steps;
    for (; step != nullptr; step = step->parent.get()) {
        steps.push_back(&step->step);
    }
    std::string path;
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (i + 1 != steps.size() && i >= k_steps_shown) {
            if (i + 2 == steps.size()) {
                path.append("/...");
            }
            continue;
        }
        path.append("/").append(*steps[i]);
    }
    return path;
}

// Writes `snapshot` to `csv_filename` with its cells decrypted; `ledger_filename` names it in diagnostics.
void write_snapshot(const std::string& skf, const std::string& snapshot, const std::string& ledger_filename,
                    const std::string& csv_filename) {
    // Everything that can fail before the pass does so before the CSV file is touched.
    CsvReader input(snapshot, "the last snapshot in '" + ledger_filename + "'");
    AtomicFile output(csv_filename, FileAccess::ordinary, "CSV file");
    decrypt_cells(skf, input, output);
    output.commit();
}

}  // namespace

int initialize_project(const std::string& project_name) {
    const std::string ledger_filename = project_name + std::string(k_ledger_suffix);
    const std::string csv_filename = project_name + std::string(k_csv_suffix);
    Block genesis;
    genesis.csv = k_genesis_snapshot;
    genesis.comment = k_genesis_comment;
    genesis.datetime = utc_timestamp();
    genesis.hash = hash_block(k_genesis_previous_hash, genesis.csv, genesis.comment, genesis.datetime);
    // A working CSV that cannot be written safely stops the run before the ledger is touched.
    (void)resolve_output_path(csv_filename, "working CSV");
    write_new_ledger(ledger_filename, genesis);
    write_file_atomic(csv_filename, k_genesis_snapshot, FileAccess::ordinary, "working CSV");
    return 0;
}

int update_ledger(const std::string& ledger_filename, const std::string& csv_filename,
                  const std::string& publickeyfilename, std::vector<EncryptedColumn>* encrypted,
                  std::string_view comment, Notices* notices) {
    check_comment(comment);
    const std::optional<CheckpointKeeper> keeper = open_checkpoint(ledger_filename);
    const std::size_t signed_blocks = keeper ? keeper->signed_state.blocks : 0;
    // Without the signing key the chain is only counted, not hashed.
    ChainCheck chain(ledger_filename, signed_blocks, keeper && keeper->key);
    LastText last_hash(k_hash_name);
    LastText last_snapshot(k_csv_name);
    BothEvents texts(last_hash, last_snapshot);
    BothEvents both(chain, texts);
    LedgerEvents& observer = keeper ? static_cast<LedgerEvents&>(both) : texts;
    std::size_t blocks = 0;
    Block block;
    append_block_to_ledger(ledger_filename, observer, [&] {
        if (keeper) {
            const ChainState state = chain.state(!keeper->key);
            blocks = state.blocks + 1;
            if (keeper->key) {
                require_extension(*keeper, state);
            }
        }
        const std::string& previous_hash = last_hash.require(ledger_filename);
        std::vector<EncryptedColumn> sealed;
        block.csv = seal_snapshot(read_snapshot(csv_filename), last_snapshot.found_text, csv_filename,
                                  ledger_filename, publickeyfilename, sealed);
        if (encrypted != nullptr) {
            encrypted->insert(encrypted->end(), sealed.begin(), sealed.end());
        }
        block.comment = comment;
        block.datetime = utc_timestamp();
        block.hash = hash_block(previous_hash, block.csv, block.comment, block.datetime);
        return block;
    });
    // The ledger is in place first: a crash before the checkpoint leaves blocks it does not cover.
    if (keeper && keeper->key) {
        write_checkpoint(ledger_filename, keeper->key.get(), blocks, block.hash);
    } else if (keeper && notices != nullptr && signed_blocks < blocks) {
        const std::string first = std::to_string(signed_blocks + 1);
        notices->push_back("quillfen: checkpoint '" + checkpoint_filename(ledger_filename) + "' does not cover " +
                           (signed_blocks + 1 == blocks ? "block " + first
                                                        : "blocks " + first + " to " + std::to_string(blocks)) +
                           ": no signing key '" + k_signing_private_key_file + "' to sign them");
    }
    return 0;
}

void ChainCheck::start_element(std::string_view name, std::span<const char* const>) {
    ++depth;
    bool is_field = false;
    if (depth == 2 && name == k_block_name) {
        in_block = true;
        ++position;
        seen.fill(false);
    } else if (depth == 3 && in_block) {
        for (std::size_t f = 0; f < k_field_names.size(); ++f) {
            if (name == k_field_names[f] && !seen[f]) {
                seen[f] = true;
                fields[f].clear();
                capturing = static_cast<int>(f);
                is_field = true;
            }
        }
    } else if (depth == 4) {
        // A field's text ends at its first child.
        capturing = -1;
    }
    Frame frame;
    if (frames.empty()) {
        frame.path = std::make_shared<PathStep>(PathStep{std::string(name), nullptr});
    } else {
        auto& children = frames.back().children;
        auto it = children.find(name);
        if (it == children.end()) {
            it = children.emplace(std::string(name), 0).first;
        }
        frame.path = std::make_shared<PathStep>(
            PathStep{std::string(name) + "[" + std::to_string(++it->second) + "]", frames.back().path});
    }
    // The root is not one of its own descendants, so it is never the element taken.
    LastSeen* last = depth < 2 ? nullptr : name == k_csv_name ? &last_csv : name == k_hash_name ? &last_hash : nullptr;
    if (last != nullptr) {
        last->found = true;
        last->field_of = is_field ? position : 0;
        last->where = frame.path;
    }
    frames.push_back(std::move(frame));
}

// A path of a deeply nested element is freed step by step: freeing it whole would recurse once per step.
void release_path(std::shared_ptr<ChainCheck::PathStep>& step) {
    while (step && step.use_count() == 1) {
        std::shared_ptr<ChainCheck::PathStep> parent = std::move(step->parent);
        step = std::move(parent);
    }
    step.reset();
}

ChainCheck::~ChainCheck() {
    release_path(last_csv.where);
    release_path(last_hash.where);
    while (!frames.empty()) {
        release_path(frames.back().path);
        frames.pop_back();
    }
}

void ChainCheck::end_element() {
    release_path(frames.back().path);
    frames.pop_back();
    if (depth == 3) {
        capturing = -1;
    } else if (depth == 2 && in_block) {
        in_block = false;
        for (std::size_t f = 0; f < k_field_names.size() && missing.empty(); ++f) {
            if (!seen[f]) {
                missing = "cannot " + std::string(action) + " ledger '" + filename + "': block " +
                          std::to_string(position) + " has no <" + std::string(k_field_names[f]) + "> element";
            }
        }
        if (missing.empty() && recompute) {
            std::string recomputed = hash_block(previous_hash, fields[1], fields[2], fields[3]);
            // The digest's input joins the texts with " | " unescaped: only when it splits one way
            // does the digest bind each text.
            const std::string separator_in(find_split_fault(fields[2], fields[3]));
            const bool bad = fields[0] != recomputed || !separator_in.empty();
            bad_count += bad ? 1 : 0;
            if (visit != nullptr) {
                ChainBlock block{position, fields[1], fields[2], fields[3], fields[0], recomputed, bad, separator_in};
                stopped = !(*visit)(block);
            } else if (bad) {
                found.push_back({position, fields[3], fields[0], std::move(recomputed), separator_in});
            }
            // The stored hash is carried on, so one edit is counted once, at the block it breaks.
            previous_hash = fields[0];
        }
        if (position == watch) {
            watched_hash = fields[0];
        }
        last_stored_hash = fields[0];
    }
    --depth;
}

void ChainCheck::text(std::string_view piece) {
    if (capturing >= 0 && depth == 3) {
        fields[static_cast<std::size_t>(capturing)].append(piece);
    }
}

int ChainCheck::finish(std::vector<BadBlock>* bad) {
    // A block lacking a field fails the whole check, but only once the document has been read
    // whole, so that a document that is not well-formed is reported as such.
    if (!missing.empty()) {
        fail(missing);
    }
    const int errors = bad_count;
    if (bad != nullptr) {
        bad->insert(bad->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return errors;
}

ChainState ChainCheck::state(bool lenient) {
    ChainState chain;
    if (!lenient) {
        finish(&chain.bad);
    }
    chain.blocks = position;
    chain.watched_hash = std::move(watched_hash);
    chain.last_hash = last_stored_hash;
    for (LastSeen* last : {&last_csv, &last_hash}) {
        if (last->found && (last->field_of == 0 || last->field_of != position)) {
            const std::string_view name = last == &last_csv ? k_csv_name : k_hash_name;
            chain.uncovered.push_back({std::string(name), spell_path(last->where.get())});
        }
    }
    return chain;
}

namespace {

// Adds a line for each uncovered element; counts them when the ledger has a checkpoint.
int note_uncovered(const ChainState& chain, bool counted, Notices* notices) {
    if (notices != nullptr) {
        for (const UncoveredElement& element : chain.uncovered) {
            notices->push_back(describe_uncovered(element));
        }
    }
    return counted ? static_cast<int>(chain.uncovered.size()) : 0;
}

// validate_ledger's count from a pass, with the checkpoint's own errors when there is one.
int count_errors(const ChainState& chain, const std::optional<CheckpointReading>& checkpoint,
                 const std::string& ledger_filename, Notices* notices) {
    int errors = static_cast<int>(chain.bad.size()) + note_uncovered(chain, checkpoint.has_value(), notices);
    if (checkpoint) {
        Notices lines;
        errors += judge_checkpoint(*checkpoint, chain, ledger_filename, lines);
        if (notices != nullptr) {
            notices->insert(notices->end(), lines.begin(), lines.end());
        }
    }
    return errors;
}

}  // namespace

std::string describe_uncovered(const UncoveredElement& element) {
    const bool csv = element.name == k_csv_name;
    return "quillfen: the last <" + element.name + "> element, " + element.where + ", is not the " + element.name +
           " of the last block, which the chain covers: " +
           (csv ? "extract would write its text" : "update would chain onto its text");
}

ChainState read_chain(const std::string& ledger_filename, std::size_t watch) {
    ChainCheck chain(ledger_filename, watch);
    read_ledger(ledger_filename, chain);
    return chain.state();
}

int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad, Notices* notices,
                    const std::string& checkpoint_key) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(ledger_filename, checkpoint_key);
    if (!checkpoint && notices == nullptr) {
        ChainCheck chain(ledger_filename);
        read_ledger(ledger_filename, chain);
        return chain.finish(bad);
    }
    ChainState chain = read_chain(ledger_filename, checkpoint && checkpoint->state ? checkpoint->state->blocks : 0);
    const int errors = count_errors(chain, checkpoint, ledger_filename, notices);
    if (bad != nullptr) {
        bad->insert(bad->end(), chain.bad.begin(), chain.bad.end());
    }
    return errors;
}

int walk_chain(const std::string& ledger_filename, std::string_view action, const ChainVisitor& visit) {
    ChainCheck chain(ledger_filename);
    chain.action = action;
    chain.visit = &visit;
    read_ledger(ledger_filename, chain);
    return chain.finish(nullptr);
}

int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename,
                Notices* notices) {
    ChainCheck chain(ledger_filename, 0, false);
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    read_ledger(ledger_filename, both);
    const std::string& text = snapshot.require(ledger_filename);
    const ChainState state = chain.state(true);
    const bool checkpointed = has_checkpoint(ledger_filename);
    note_uncovered(state, false, notices);
    for (const UncoveredElement& element : state.uncovered) {
        if (element.name == k_csv_name && checkpointed) {
            fail("cannot extract '" + ledger_filename + "': its last <csv> element, " + element.where +
                 ", is not the snapshot of the last block, which the checkpoint '" +
                 checkpoint_filename(ledger_filename) + "' covers");
        }
    }
    write_snapshot(skf, text, ledger_filename, csv_filename);
    return 0;
}

int validate_then_extract(const std::string& ledger_filename, const std::string& csv_filename,
                          const std::string& skf, std::vector<BadBlock>* bad, Notices* notices,
                          const std::string& checkpoint_key) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(ledger_filename, checkpoint_key);
    ChainCheck chain(ledger_filename, checkpoint && checkpoint->state ? checkpoint->state->blocks : 0);
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    read_ledger(ledger_filename, both);
    ChainState state = chain.state();
    const int count = count_errors(state, checkpoint, ledger_filename, notices);
    if (bad != nullptr) {
        bad->insert(bad->end(), state.bad.begin(), state.bad.end());
    }
    if (count == 0) {
        write_snapshot(skf, snapshot.require(ledger_filename), ledger_filename, csv_filename);
    }
    return count;
}

}  // namespace qf
