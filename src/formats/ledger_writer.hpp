#pragma once
// Writing a ledger document: the one writer, fed the events of a pass, which puts out the exact
// bytes of a ledger file and appends blocks before the root's end tag.

#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qf {

// Writes a document as its events arrive, into memory or into a ledger file that is replaced
// once finish() has written it whole. Every text is escaped so that it reads back unchanged.
// A text or name the file cannot carry is refused only at append_block() or finish(), so that a
// fault later in the document, or in making the new block, is reported first.
class LedgerWriter final : public LedgerEvents {
public:
    // Writes into memory; take_bytes() hands the result over.
    LedgerWriter();
    // Writes into a temporary that replaces `ledger_filename` at finish(); the temporary is
    // created when the first bytes go out, so a ledger that cannot be read leaves no trace.
    explicit LedgerWriter(const std::string& ledger_filename);
    ~LedgerWriter() override;
    LedgerWriter(const LedgerWriter&) = delete;
    LedgerWriter& operator=(const LedgerWriter&) = delete;

    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    // The root's end tag waits for finish(), so that blocks can still be appended.
    void end_element() override;
    void text(std::string_view piece) override;

    // Appends `block` as the root's last child, after everything the events have brought.
    void append_block(const Block& block);
    // append_block with the csv text handed over in pieces: begin_block(), add_block_csv() for
    // each piece (none splitting a character), then end_block() with the other three texts.
    void begin_block();
    void add_block_csv(std::string_view piece);
    void end_block(std::string_view comment, std::string_view datetime, std::string_view hash);
    // Closes the root and, for a file, puts it in place.
    void finish();
    // The bytes written into memory.
    std::string take_bytes();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Replaces the ledger file with the same document and one block more, appended as the root's last
// child, without holding the document. `observer` sees the file's events as it is copied;
// `make_block` runs once it has been read whole, and whatever it throws leaves the old file in place.
void append_block_to_ledger(const std::string& ledger_filename, LedgerEvents& observer,
                            const std::function<Block()>& make_block);

// append_block_to_ledger with the new block's csv text made in pieces: `make_block` hands each
// piece to its argument, in order, and returns the block's other texts (its `csv` is not read).
void append_streamed_block(const std::string& ledger_filename, LedgerEvents& observer,
                           const std::function<Block(const std::function<void(std::string_view)>&)>& make_block);

// Replaces `ledger_filename` with a new chain: the root and the one block `genesis`.
void write_new_ledger(const std::string& ledger_filename, const Block& genesis);

// Offset of the first character of UTF-8 `text` that no XML 1.0 file can carry (a control character
// other than tab, LF and CR, U+FFFE, U+FFFF), or npos.
std::size_t find_unstorable(std::string_view text);

}  // namespace qf
