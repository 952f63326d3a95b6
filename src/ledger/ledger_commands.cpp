// init, update and validate: creating, extending and checking a project's chain.
#include "ledger/ledger_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "ledger/ledger.hpp"

#include <array>

namespace qf {
namespace {

// The working CSV as a snapshot: UTF-8 with LF line ends, holding only what a ledger can store.
std::string read_snapshot(const std::string& csv_filename) {
    // Line ends are normalised before any check, so the offsets found below, and the line and
    // column that `where` makes of them, refer to the normalised text that is returned.
    std::string snapshot = normalise_line_ends(read_file(csv_filename, "working CSV"));
    const auto where = [&](std::size_t pos) {
        const TextPosition p = position_of(snapshot, pos);
        return "'" + csv_filename + "' line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    };
    if (const std::size_t bad = find_invalid_utf8(snapshot); bad != std::string::npos) {
        fail("cannot update ledger: " + where(bad) + " is not valid UTF-8");
    }
    // This runs only once the text is known to be UTF-8, because find_unstorable and
    // next_code_point both work on UTF-8.
    if (std::size_t bad = find_unstorable(snapshot); bad != std::string::npos) {
        // The place is taken before next_code_point, which moves `bad` past the character it
        // decodes.
        const std::string place = where(bad);
        const char32_t cp = next_code_point(snapshot, bad);
        fail("cannot update ledger: " + place + " holds " + code_point_name(cp) + ", which a ledger cannot store");
    }
    return snapshot;
}

// Looks at direct children only and returns the first match, so a later child of the same name is
// ignored. The pointer leads into ledger.elements and lasts only until an element is appended;
// nullptr means no such child.
const Element* first_child_named(const Ledger& ledger, const Element& parent, std::string_view name) {
    for (const std::size_t child : parent.children) {
        if (ledger.elements[child].name == name) {
            return &ledger.elements[child];
        }
    }
    return nullptr;
}

}  // namespace

int initialize_project(const std::string& project_name) {
    const std::string ledger_filename = project_name + std::string(k_ledger_suffix);
    const std::string csv_filename = project_name + std::string(k_csv_suffix);
    Block genesis;
    genesis.csv = k_genesis_snapshot;
    genesis.comment = k_genesis_comment;
    genesis.datetime = utc_timestamp();
    // count_bad_blocks starts from the same constant, so changing k_genesis_previous_hash would
    // make the first block of existing ledgers count as bad.
    genesis.hash = hash_block(k_genesis_previous_hash, genesis.csv, genesis.comment, genesis.datetime);
    Ledger ledger;
    // The root has to exist before append_block, which adds the block as the root's last child.
    ledger.elements.emplace_back().name = k_root_name;
    append_block(ledger, genesis);
    write_ledger(ledger, ledger_filename);
    write_file_atomic(csv_filename, k_genesis_snapshot, FileAccess::ordinary, "working CSV");
    return 0;
}

int update_ledger(const std::string& ledger_filename, const std::string& csv_filename) {
    Ledger ledger = read_ledger(ledger_filename);
    Block block;
    // A copy: appending the block may move the elements that hold the text.
    const std::string previous_hash = last_element_text(ledger, k_hash_name, ledger_filename);
    // The CSV is read and checked while the ledger file is still untouched, so a refused snapshot
    // leaves the chain as it was.
    block.csv = read_snapshot(csv_filename);
    block.comment = k_update_comment;
    block.datetime = utc_timestamp();
    block.hash = hash_block(previous_hash, block.csv, block.comment, block.datetime);
    append_block(ledger, block);
    write_ledger(ledger, ledger_filename);
    return 0;
}

int validate_ledger(const std::string& ledger_filename, std::vector<BadBlock>* bad) {
    return count_bad_blocks(read_ledger(ledger_filename), ledger_filename, bad);
}

int count_bad_blocks(const Ledger& ledger, const std::string& ledger_filename, std::vector<BadBlock>* bad) {
    // Mismatches gather here and reach `bad` only after the whole walk, so a missing field in a
    // later block leaves the caller's list unchanged.
    std::vector<BadBlock> found;
    std::string_view previous_hash = k_genesis_previous_hash;
    std::size_t position = 0;
    for (const std::size_t index : ledger.elements[0].children) {
        const Element& block = ledger.elements[index];
        // Other elements under the root are passed over and take no position number.
        if (block.name != k_block_name) {
            continue;
        }
        ++position;
        std::array<const std::string*, 4> fields{};
        // The order matters: fields[0] is the stored digest, and fields[1] to fields[3] go to
        // hash_block in the order it expects.
        constexpr std::array<std::string_view, 4> names = {k_hash_name, k_csv_name, k_comment_name, k_datetime_name};
        for (std::size_t f = 0; f < names.size(); ++f) {
            const Element* field = first_child_named(ledger, block, names[f]);
            if (field == nullptr) {
                fail("cannot validate ledger '" + ledger_filename + "': block " + std::to_string(position) +
                     " has no <" + std::string(names[f]) + "> element");
            }
            fields[f] = &field->text;
        }
        const std::string& stored = *fields[0];
        std::string recomputed = hash_block(previous_hash, *fields[1], *fields[2], *fields[3]);
        // With three blocks and an edit to the csv of block 2, only block 2 differs here, since
        // block 3 is hashed over block 2's unchanged stored digest: the count is 1.
        if (stored != recomputed) {
            found.push_back({position, *fields[3], stored, std::move(recomputed)});
        }
        // The stored hash is carried on, so one edit is counted once, at the block it breaks.
        previous_hash = stored;
    }
    const int errors = static_cast<int>(found.size());
    if (bad != nullptr) {
        // Entries are added after whatever the caller's list already holds.
        bad->insert(bad->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return errors;
}

}  // namespace qf
