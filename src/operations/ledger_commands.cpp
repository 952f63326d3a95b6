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
#include "operations/table_commands.hpp"

#include <array>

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
    if (comment.find(" | ") != std::string_view::npos) {
        refuse("holds \" | \", which separates the texts that a block's digest covers");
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
// `hash`, `csv`, `comment` and `datetime`.
struct ChainCheck final : LedgerEvents {
    explicit ChainCheck(const std::string& ledger_filename) : filename(ledger_filename) {}
    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    bool done() const override { return stopped; }
    // After a complete pass: validate_ledger's count and `bad` blocks, or its failure.
    int finish(std::vector<BadBlock>* bad);

    const std::string& filename;
    std::string_view action = "validate";    // the work that fails, in the message on a missing field
    const ChainVisitor* visit = nullptr;     // sees each complete block; then `found` stays empty
    bool stopped = false;                    // the visitor needs no further block
    int bad_count = 0;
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

int update_ledger(const std::string& ledger_filename, const std::string& csv_filename, std::string_view comment) {
    check_comment(comment);
    LastText last_hash(k_hash_name);
    append_block_to_ledger(ledger_filename, last_hash, [&] {
        const std::string& previous_hash = last_hash.require(ledger_filename);
        Block block;
        block.csv = read_snapshot(csv_filename);
        block.comment = comment;
        block.datetime = utc_timestamp();
        block.hash = hash_block(previous_hash, block.csv, block.comment, block.datetime);
        return block;
    });
    return 0;
}

void ChainCheck::start_element(std::string_view name, std::span<const char* const>) {
    ++depth;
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
            }
        }
    } else if (depth == 4) {
        // A field's text ends at its first child.
        capturing = -1;
    }
}

void ChainCheck::end_element() {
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
        if (missing.empty()) {
            std::string recomputed = hash_block(previous_hash, fields[1], fields[2], fields[3]);
            const bool bad = fields[0] != recomputed;
            bad_count += bad ? 1 : 0;
            if (visit != nullptr) {
                ChainBlock block{position, fields[1], fields[2], fields[3], fields[0], recomputed, bad};
                stopped = !(*visit)(block);
            } else if (bad) {
                found.push_back({position, fields[3], fields[0], std::move(recomputed)});
            }
            // The stored hash is carried on, so one edit is counted once, at the block it breaks.
            previous_hash = fields[0];
        }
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

int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad) {
    ChainCheck chain(ledger_filename);
    read_ledger(ledger_filename, chain);
    return chain.finish(bad);
}

int walk_chain(const std::string& ledger_filename, std::string_view action, const ChainVisitor& visit) {
    ChainCheck chain(ledger_filename);
    chain.action = action;
    chain.visit = &visit;
    read_ledger(ledger_filename, chain);
    return chain.finish(nullptr);
}

int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename) {
    LastText snapshot(k_csv_name);
    read_ledger(ledger_filename, snapshot);
    write_snapshot(skf, snapshot.require(ledger_filename), ledger_filename, csv_filename);
    return 0;
}

int validate_then_extract(const std::string& ledger_filename, const std::string& csv_filename,
                          const std::string& skf, std::vector<BadBlock>* bad) {
    ChainCheck chain(ledger_filename);
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    read_ledger(ledger_filename, both);
    const int count = chain.finish(bad);
    if (count == 0) {
        write_snapshot(skf, snapshot.require(ledger_filename), ledger_filename, csv_filename);
    }
    return count;
}

}  // namespace qf
