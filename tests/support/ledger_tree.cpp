/*
 * Turns ledger XML into a tree that tests can inspect and change, and turns such a tree back into
 * XML. The tree is one flat vector in which elements refer to their children by index, with the
 * root at index 0. On the way in, a TreeBuilder receives the parser's events and stores them; on
 * the way out, replay produces the same kind of events from the tree and hands them to a
 * LedgerWriter. Reading and writing therefore meet only in the event interface and the tree.
 */
#include "support/ledger_tree.hpp"

#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

namespace qftest {
namespace {

// Character data goes to the open element's text until its first child, then to the tail of
// its last child; comments and processing instructions in between report nothing, so the two
// sides join.
struct TreeBuilder final : qf::LedgerEvents {
    void start_element(std::string_view name, std::span<const char* const> attributes) override {
        // The index is taken before the element is added, so it is the place the new element will
        // get. Indexes stay valid when the vector grows, while references such as `element` do
        // not.
        const std::size_t index = ledger.elements.size();
        if (!open.empty()) {
            ledger.elements[open.back()].children.push_back(index);
        }
        Element& element = ledger.elements.emplace_back();
        element.name = name;
        // Names and values alternate in one flat list, so the step is two; the bound skips a name
        // that has no value after it.
        for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
            element.attributes.emplace_back(attributes[i], attributes[i + 1]);
        }
        open.push_back(index);
    }

    void end_element() override { open.pop_back(); }

    // Needs an open element. In <a>x<b/>y</a>, "x" goes to the text of a and "y" to the tail of b.
    // Pieces are appended, since one run of text may arrive in several calls.
    void text(std::string_view piece) override {
        Element& parent = ledger.elements[open.back()];
        std::string& into = parent.children.empty() ? parent.text : ledger.elements[parent.children.back()].tail;
        into.append(piece);
    }

    Ledger ledger;
    std::vector<std::size_t> open;
};

// The new element goes to the end of the vector as the parent's last child. Vector order stays
// document order only if no element outside the parent's subtree starts after the parent, which is
// always true of the root.
std::size_t append_element(Ledger& ledger, std::size_t parent, std::string_view name, std::string text) {
    const std::size_t index = ledger.elements.size();
    ledger.elements[parent].children.push_back(index);
    Element& element = ledger.elements.emplace_back();
    element.name = name;
    element.text = std::move(text);
    return index;
}

// Hands the tree to `events` as a pass over its file would, without recursing.
void replay(const Ledger& ledger, qf::LedgerEvents& events) {
    if (ledger.elements.empty()) {
        return;
    }
    const auto open = [&](std::size_t index) {
        const Element& element = ledger.elements[index];
        std::vector<const char*> attributes;
        for (const auto& [name, value] : element.attributes) {
            // The pointers borrow the tree's own strings, so the tree must not change while the
            // event is being handled.
            attributes.push_back(name.c_str());
            attributes.push_back(value.c_str());
        }
        events.start_element(element.name, attributes);
        if (!element.text.empty()) {
            events.text(element.text);
        }
    };
    // Each entry: an element whose start has been reported, and how many of its children have.
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    open(0);
    stack.emplace_back(0, 0);
    while (!stack.empty()) {
        auto& [index, done] = stack.back();
        const Element& element = ledger.elements[index];
        if (done < element.children.size()) {
            // `done` refers into the stack, so it is advanced before emplace_back below, which may
            // move the entries.
            const std::size_t child = element.children[done++];
            open(child);
            stack.emplace_back(child, 0);
            continue;
        }
        events.end_element();
        stack.pop_back();
        // `element` lives in the ledger, so it outlasts the pop. A tail belongs to the parent's
        // content and is reported after the end event; with the stack empty the root has just
        // closed, and its tail is not reported.
        if (!stack.empty() && !element.tail.empty()) {
            events.text(element.tail);
        }
    }
}

}  // namespace

Ledger read_tree(const std::string& ledger_filename) {
    TreeBuilder tree;
    qf::read_ledger(ledger_filename, tree);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // tree would be copied.
    return std::move(tree.ledger);
}

Ledger parse_tree(std::string_view bytes, const std::string& name) {
    TreeBuilder tree;
    qf::parse_ledger(bytes, name, tree);
    return std::move(tree.ledger);
}

// Parses `bytes` in chunks so that tests can put a chunk boundary anywhere, even inside a tag: 10
// bytes with `piece` 4 go in as 4, 4 and 2. `in_place` chooses between filling the feed's own
// buffer and passing a view. `piece` must be above zero, or the loop would make no progress.
Ledger feed_tree(std::string_view bytes, const std::string& name, std::size_t piece, bool in_place) {
    TreeBuilder tree;
    qf::LedgerFeed feed(name, tree);
    while (!bytes.empty()) {
        if (in_place) {
            // The size of the span handed back decides how much is copied, parsed and dropped, not
            // the size asked for.
            const std::span<char> space = feed.buffer(std::min(piece, bytes.size()));
            std::memcpy(space.data(), bytes.data(), space.size());
            feed.parse_buffer(space.size());
            bytes.remove_prefix(space.size());
        } else {
            feed.feed(bytes.substr(0, piece));
            // substr shortens a count that runs past the end but remove_prefix does not, hence the
            // min for the last piece.
            bytes.remove_prefix(std::min(piece, bytes.size()));
        }
    }
    feed.finish();
    return std::move(tree.ledger);
}

std::string serialise_tree(const Ledger& ledger) {
    qf::LedgerWriter writer;
    replay(ledger, writer);
    writer.finish();
    return writer.take_bytes();
}

void write_tree(const Ledger& ledger, const std::string& filename) {
    qf::LedgerWriter writer(filename);
    replay(ledger, writer);
    writer.finish();
}

void append_block(Ledger& ledger, const qf::Block& block) {
    // The block is attached to element 0, which must exist before append_element indexes it.
    if (ledger.elements.empty()) {
        throw std::runtime_error("cannot append a block to a ledger without a root element");
    }
    const std::size_t index = append_element(ledger, 0, qf::k_block_name, {});
    append_element(ledger, index, qf::k_csv_name, block.csv);
    append_element(ledger, index, qf::k_comment_name, block.comment);
    append_element(ledger, index, qf::k_datetime_name, block.datetime);
    append_element(ledger, index, qf::k_hash_name, block.hash);
}

// Searches backwards, so among elements of the same name the one that starts last wins. The result
// refers into `ledger` and is valid only until the tree is changed or destroyed.
const std::string& last_element_text(const Ledger& ledger, std::string_view name, const std::string& ledger_filename) {
    // elements[0], the root, is not one of its own descendants.
    for (auto it = ledger.elements.rbegin(); it + 1 < ledger.elements.rend(); ++it) {
        if (it->name == name) {
            return it->text;
        }
    }
    throw std::runtime_error("ledger '" + ledger_filename + "' has no <" + std::string(name) + "> element");
}

}  // namespace qftest
