#pragma once
// The ledger document: an XML element tree held flat, so that building, walking and freeing
// a deeply nested document never recurses. elements[0] is the root; elements are stored in
// document order (an element before the elements inside it, siblings in their order).

#include <cstddef>
#include <ctime>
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

// Parses a ledger file. Fails when it cannot be read or is not a well-formed XML 1.0 document,
// and on any external or undeclared entity (nothing outside the file is ever read).
Ledger read_ledger(const std::string& ledger_filename);

// Parses ledger bytes already in memory; `name` appears in diagnostics.
Ledger parse_ledger(std::string_view bytes, const std::string& name);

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
