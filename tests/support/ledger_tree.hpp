#pragma once
// The ledger document as a whole element tree: the model that the one-pass reader and writer
// are checked against. Built from the reader's events and written through the one writer, so
// the tree and the streaming commands share their parser and their escaping, and differ only in
// what they hold and in what order they hand it on.

#include "formats/chain.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qftest {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;                   // character data before the first child or the end tag
    std::string tail;                   // character data after the end tag, up to the next tag
    std::vector<std::size_t> children;  // indices into Ledger::elements, in order
};

// Held flat, so that building, walking and freeing a deeply nested document never recurses.
// elements[0] is the root; elements are in document order.
struct Ledger {
    std::vector<Element> elements;
};

// The tree of a ledger file, or of ledger bytes in memory (`name` appears in diagnostics).
Ledger read_tree(const std::string& ledger_filename);
Ledger parse_tree(std::string_view bytes, const std::string& name);
// The same, the bytes fed to a LedgerFeed in pieces of `piece` bytes: handed to feed(), or, with
// `in_place`, copied into the parser's own buffer() and parsed there.
Ledger feed_tree(std::string_view bytes, const std::string& name, std::size_t piece, bool in_place = false);

// The exact bytes of a ledger file for `ledger`; fails on a text no ledger file can carry.
std::string serialise_tree(const Ledger& ledger);

// Replaces `filename` with serialise_tree(ledger), atomically.
void write_tree(const Ledger& ledger, const std::string& filename);

// Appends `block` as a `block` element with csv, comment, datetime and hash children as the root's last child.
void append_block(Ledger& ledger, const qf::Block& block);

// The text of the last element named `name` in document order among the root's descendants, at
// any depth; fails when there is none.
const std::string& last_element_text(const Ledger& ledger, std::string_view name, const std::string& ledger_filename);

}  // namespace qftest
