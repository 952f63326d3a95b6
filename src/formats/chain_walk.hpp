#pragma once
// Reading a ledger's chain: which elements are its blocks and fields, which blocks are bad, and
// whether the last csv and hash elements are those of the last block.

#include "common/progress.hpp"
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A block whose stored digest does not match its texts, or whose texts no longer split one way.
struct BadBlock {
    std::size_t position;  // 1 for the genesis block
    std::string datetime;
    std::string stored_hash;
    std::string recomputed_hash;
    std::string separator_in;  // find_split_fault's fault when the texts split more than one way, else empty
};

// The last element of a name that extract or update takes, standing where it is not that field
// of the last block that the chain covers.
struct UncoveredElement {
    std::string name;   // "csv" or "hash"
    std::string where;  // its path, such as "/Quillfen/block[2]/hash[1]/csv[1]"
};

// What one pass finds of a ledger's chain.
struct ChainState {
    std::size_t blocks = 0;
    std::vector<BadBlock> bad;
    std::vector<UncoveredElement> uncovered;
    std::string watched_hash;  // the stored hash of the block asked for, when the ledger has it
    std::string last_hash;     // the stored hash of the last block
    std::vector<std::string> stored_hashes;  // the stored hash of each block, the first block's first
};

// Lines for standard error that name no bad block and stop nothing, without the program's prefix.
using Notices = std::vector<std::string>;

// One complete block as a pass over the chain meets it. The texts last until the next block; the
// visitor may take (move from) `csv`.
struct ChainBlock {
    std::size_t position;  // 1 for the genesis block
    std::string& csv;
    const std::string& comment;
    const std::string& datetime;
    const std::string& stored_hash;
    const std::string& recomputed_hash;
    bool bad;  // the block counts as bad by validate's rule
    const std::string& separator_in;  // as BadBlock::separator_in
};

// Returns false when it needs no further block.
using ChainVisitor = std::function<bool(ChainBlock&)>;

// Takes a block's csv text in pieces, as a pass reads it.
using CsvPieces = std::function<void(std::string_view)>;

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
    void read_through(std::uint64_t bytes, std::uint64_t size) override;
    // After a complete pass: everything found, or the failure of a block that lacks a field unless
    // `lenient`, for a command that reads no block's fields.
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
    const ChainVisitor* visit = nullptr;     // sees each complete block
    std::size_t csv_through = SIZE_MAX;      // the visitor sees the csv of blocks up to this one, later ones' empty
    // The csv text of block `csv_pieces_of` (of every block when 0) goes to `csv_pieces` as it
    // comes, in pieces, instead of being kept: the visitor sees it empty.
    const CsvPieces* csv_pieces = nullptr;
    std::size_t csv_pieces_of = 0;
    const ProgressSink* progress = nullptr;  // told "reading blocks" after each block and each piece of the file
    std::uint64_t bytes_read = 0;            // of the file, as the reader last told
    std::uint64_t file_size = 0;
    bool stopped = false;                    // the visitor needs no further block
    std::vector<BadBlock> found;
    std::string watched_hash;
    std::string last_stored_hash;            // of the last block closed
    std::vector<std::string> stored_hashes;  // of each block closed
    std::string previous_hash{k_genesis_previous_hash};
    std::string missing;                     // the first block lacking a field, as a failure message
    std::size_t depth = 0;                   // elements open
    std::size_t position = 0;                // blocks met so far
    bool in_block = false;
    std::array<std::string, 4> fields;       // hash, csv, comment, datetime of the open block
    std::optional<BlockDigest> csv_digest;   // the open block's digest, fed the csv text as it comes
    // Whether the open block's csv text is hashed as it comes instead of kept for the visitor.
    bool csv_unseen() const { return visit == nullptr || position > csv_through; }
    std::array<bool, 4> seen{};
    int capturing = -1;                      // the field whose text is being kept, or -1
    std::vector<Frame> frames;               // the open elements, root first
    LastSeen last_csv;
    LastSeen last_hash;
};

// One pass over the ledger: its blocks, bad blocks and uncovered elements, and the stored hash
// of block `watch` (none when 0). Fails when the ledger cannot be read, is not well-formed, or a
// block lacks one of its four fields.
ChainState read_chain(const std::string& ledger_filename, std::size_t watch = 0, const ProgressSink& progress = {});

// Reads the chain as read_chain does, holding one block at a time, and hands each complete block
// to `visit` until it returns false; the rest of the file is then not read. Returns what the pass
// found up to there. Fails as read_chain does; `action` names the work in the message, as in
// "cannot <action> ledger 'demo.qfl': block 2 has no <csv> element". Both tell `progress` how far
// the pass has read. With `pieces`, the csv text of block `pieces_of` (of every block when 0) goes
// to it as it comes instead of to the visitor, as ChainCheck::csv_pieces does.
ChainState walk_chain(const std::string& ledger_filename, std::string_view action, const ChainVisitor& visit,
                      std::size_t watch = 0, const ProgressSink& progress = {}, const CsvPieces* pieces = nullptr,
                      std::size_t pieces_of = 0);

}  // namespace qf
