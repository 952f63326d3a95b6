#pragma once
// Reading a ledger document: one pass that reports what it finds to a receiver, holding only a
// small buffer of the file however large it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qf {

// What a pass over a ledger document reports, in document order: start tags, end tags, and the
// character data inside the root element, possibly in several pieces, none of which splits a
// character. Comments, processing instructions and the document type declaration report nothing.
// A receiver may throw; the pass then stops and the exception reaches the caller.
struct LedgerEvents {
    virtual ~LedgerEvents() = default;
    // `attributes` holds names and values in turn: name, value, name, value...
    virtual void start_element(std::string_view name, std::span<const char* const> attributes) = 0;
    virtual void end_element() = 0;
    virtual void text(std::string_view piece) = 0;
    // True once the receiver needs no more of the document: the pass then ends early, without
    // looking at the rest of the file.
    virtual bool done() const { return false; }
    // Told after each piece of a file is parsed: `bytes` of its `size` read so far (size 0: not known).
    virtual void read_through(std::uint64_t /*bytes*/, std::uint64_t /*size*/) {}
};

// Reads a ledger file in one pass through a small buffer, reporting it to `events`. Fails when it
// cannot be read or is not a well-formed XML 1.0 document, and on any external or undeclared entity
// (nothing outside the file is ever read). Ends early, with no failure, once `events` is done().
void read_ledger(const std::string& ledger_filename, LedgerEvents& events);

// read_ledger over ledger bytes already in memory; `name` appears in diagnostics.
void parse_ledger(std::string_view bytes, const std::string& name, LedgerEvents& events);

// A pass like read_ledger's over a document that arrives in pieces: feed() each in order, then
// finish(). Fails as read_ledger does, naming `name`; feed() returns false once `events` is done().
class LedgerFeed {
public:
    LedgerFeed(const std::string& name, LedgerEvents& events);
    ~LedgerFeed();
    LedgerFeed(const LedgerFeed&) = delete;
    LedgerFeed& operator=(const LedgerFeed&) = delete;

    bool feed(std::string_view piece);
    // The parser's own buffer for the next `size` bytes (at most one megabyte): filled by the
    // caller, then parsed by parse_buffer() with no copy on the way.
    std::span<char> buffer(std::size_t size);
    // Parses the first `used` bytes of buffer(); false once `events` is done().
    bool parse_buffer(std::size_t used);
    // The document ends here: fails when it is not complete.
    void finish();

private:
    struct Pass;
    std::unique_ptr<Pass> pass_;
};

// Hands every event to `first`, then to `second`.
struct BothEvents final : LedgerEvents {
    BothEvents(LedgerEvents& a, LedgerEvents& b) : first(a), second(b) {}
    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    void read_through(std::uint64_t bytes, std::uint64_t size) override;

    LedgerEvents& first;
    LedgerEvents& second;
};

// Keeps, as a pass goes, the text of the last element named `name` in document order among the
// root's descendants, at any depth (an element comes before the elements inside it); the root
// itself is never taken. Holds one text at a time.
struct LastText final : LedgerEvents {
    explicit LastText(std::string_view element_name) : name(element_name) {}
    void start_element(std::string_view element, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    // The text found; fails, naming the ledger, when the pass met no such element.
    const std::string& require(const std::string& ledger_filename) const;

    std::string_view name;
    std::string found_text;
    bool found = false;
    std::size_t depth = 0;          // elements open
    std::size_t capture_depth = 0;  // depth of the element whose text is being kept, 0 when none
};

}  // namespace qf
