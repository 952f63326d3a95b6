#pragma once
// The ledger document: an XML element tree held flat, so that building, walking and freeing
// a deeply nested document never recurses. elements[0] is the root; elements are stored in
// document order (an element before the elements inside it, siblings in their order).

#include <cstddef>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;                   // character data before the first child or the end tag
    std::string tail;                   // character data after the end tag, up to the next tag
    std::vector<std::size_t> children;  // indices into Ledger::elements, in order
};

struct Ledger {
    std::vector<Element> elements;
};

// One block of the chain: four texts.
struct Block {
    std::string csv;
    std::string comment;
    std::string datetime;
    std::string hash;
};

// Names of the elements that make up a chain.
inline constexpr std::string_view k_root_name = "Quillfen";
inline constexpr std::string_view k_block_name = "block";
inline constexpr std::string_view k_csv_name = "csv";
inline constexpr std::string_view k_comment_name = "comment";
inline constexpr std::string_view k_datetime_name = "datetime";
inline constexpr std::string_view k_hash_name = "hash";

// What a pass over a ledger document reports, in document order: start tags, end tags, and the
// character data inside the root element, possibly in several pieces. Comments, processing
// instructions and the document type declaration report nothing. A receiver may throw; the pass
// then stops and the exception reaches the caller.
struct LedgerEvents {
    virtual ~LedgerEvents() = default;
    // `attributes` holds names and values in turn: name, value, name, value...
    virtual void start_element(std::string_view name, std::span<const char* const> attributes) = 0;
    virtual void end_element() = 0;
    virtual void text(std::string_view piece) = 0;
};

// Reads a ledger file in one pass through a small buffer, reporting it to `events`. Fails when it
// cannot be read or is not a well-formed XML 1.0 document, and on any external or undeclared entity
// (nothing outside the file is ever read).
void read_ledger(const std::string& ledger_filename, LedgerEvents& events);

// read_ledger over ledger bytes already in memory; `name` appears in diagnostics.
void parse_ledger(std::string_view bytes, const std::string& name, LedgerEvents& events);

// read_ledger and parse_ledger building the whole element tree.
Ledger read_ledger(const std::string& ledger_filename);
Ledger parse_ledger(std::string_view bytes, const std::string& name);

// Hands every event to `first`, then to `second`.
struct BothEvents final : LedgerEvents {
    BothEvents(LedgerEvents& a, LedgerEvents& b) : first(a), second(b) {}
    void start_element(std::string_view name, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;

    LedgerEvents& first;
    LedgerEvents& second;
};

// Keeps, as a pass goes, the text of the last element named `name` in document order, at any depth:
// what last_element_text finds in the tree of the same document. Holds one text at a time.
struct LastText final : LedgerEvents {
    explicit LastText(std::string_view element_name) : name(element_name) {}
    void start_element(std::string_view element, std::span<const char* const> attributes) override;
    void end_element() override;
    void text(std::string_view piece) override;
    // The text found; fails, as last_element_text does, when the pass met no such element.
    const std::string& require(const std::string& ledger_filename) const;

    std::string_view name;
    std::string found_text;
    bool found = false;
    std::size_t depth = 0;          // elements open
    std::size_t capture_depth = 0;  // depth of the element whose text is being kept, 0 when none
};

// Replaces the ledger file with the same document and one block more, appended as the root's last
// child: the bytes write_ledger gives after read_ledger and append_block, without holding the
// document. `observer` sees the file's events as it is copied; `make_block` runs once it has been read
// whole, and whatever it throws leaves the old file in place.
void append_block_to_ledger(const std::string& ledger_filename, LedgerEvents& observer,
                            const std::function<Block()>& make_block);

// The exact bytes of a ledger file for `ledger`. Fails on a text that no XML 1.0 file can carry
// (a control character other than tab, LF and CR, U+FFFE, U+FFFF, or bytes that are not UTF-8).
std::string serialise_ledger(const Ledger& ledger);

// Replaces `filename` atomically with serialise_ledger(ledger); on failure the old file stays.
void write_ledger(const Ledger& ledger, const std::string& filename);

// Appends `block` as a `block` element with csv, comment, datetime and hash children as the root's last child.
void append_block(Ledger& ledger, const Block& block);

// Lowercase hex SHA-256 of "previous | csv | comment | datetime" (separator " | ").
std::string hash_block(std::string_view previous_hash, std::string_view csv, std::string_view comment,
                       std::string_view datetime);

// The current UTC time as "Thu Jan  2 03:04:05 2025 UTC" (28 characters), independent of locale and TZ.
std::string utc_timestamp();

// `moment` in the form of utc_timestamp.
std::string format_utc_timestamp(std::time_t moment);

// Offset of the first character of UTF-8 `text` that no XML 1.0 file can carry (a control character
// other than tab, LF and CR, U+FFFE, U+FFFF), or npos.
std::size_t find_unstorable(std::string_view text);

// A code point as diagnostics name it: "U+0001", "U+1F600".
std::string code_point_name(char32_t cp);

// The text of the last element named `name` in document order, at any depth; fails when there is none.
const std::string& last_element_text(const Ledger& ledger, std::string_view name, const std::string& ledger_filename);

}  // namespace qf
