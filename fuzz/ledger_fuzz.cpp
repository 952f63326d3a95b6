// Any bytes either fail to parse as a ledger, or parse into a tree that survives being written
// and read again unchanged; writing that tree once more gives the same bytes. The one-pass copy
// that appends a block to a ledger file writes exactly what the whole tree with that block appended
// gives when written, and fails exactly when it fails.
#include "fuzz_support.hpp"
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace {

const qf::Block k_block = {"a,b\n1,&<\xc3\xa9>\n", "Quillfen Updated", "Thu Jan  2 03:04:05 2025 UTC", "h"};

std::string describe_element(const qftest::Ledger& ledger, std::size_t i) {
    return "element " + std::to_string(i) + " <" + ledger.elements[i].name + ">";
}

// Field by field, so a mismatch names where the trees part.
void check_same_tree(const qftest::Ledger& a, const qftest::Ledger& b) {
    QF_FUZZ_CHECK(a.elements.size() == b.elements.size(),
                  std::to_string(a.elements.size()) + " vs " + std::to_string(b.elements.size()) + " elements");
    for (std::size_t i = 0; i < a.elements.size(); ++i) {
        const qftest::Element& x = a.elements[i];
        const qftest::Element& y = b.elements[i];
        QF_FUZZ_CHECK(x.name == y.name, describe_element(a, i));
        QF_FUZZ_CHECK(x.attributes == y.attributes, describe_element(a, i));
        QF_FUZZ_CHECK(x.text == y.text, describe_element(a, i));
        QF_FUZZ_CHECK(x.tail == y.tail, describe_element(a, i));
        QF_FUZZ_CHECK(x.children == y.children, describe_element(a, i));
    }
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool names_are_ascii(const qftest::Ledger& ledger) {
    for (const qftest::Element& e : ledger.elements) {
        if (!is_ascii(e.name)) {
            return false;
        }
        for (const auto& attribute : e.attributes) {
            if (!is_ascii(attribute.first)) {
                return false;
            }
        }
    }
    return true;
}

bool has_name_with(const qftest::Ledger& ledger, std::initializer_list<std::string_view> parts) {
    const auto holds = [&](const std::string& name) {
        for (const std::string_view part : parts) {
            if (name.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const qftest::Element& e : ledger.elements) {
        if (holds(e.name)) {
            return true;
        }
        for (const auto& attribute : e.attributes) {
            if (holds(attribute.first)) {
                return true;
            }
        }
    }
    return false;
}

// The copy of `bytes` with a block appended, or nullopt when the copy refuses the document.
std::optional<std::string> streamed_copy(std::string_view bytes) {
    static const std::string dir = qffuzz::scratch_directory();
    const std::string path = dir + "/fuzz.qfl";
    qffuzz::write_file(path, bytes);
    qf::LastText last_hash(qf::k_hash_name);
    try {
        qf::append_block_to_ledger(path, last_hash, [] { return k_block; });
    } catch (const std::runtime_error&) {
        QF_FUZZ_CHECK(qffuzz::read_file(path) == bytes, "a refused copy keeps the old file");
        QF_FUZZ_CHECK(qffuzz::list_names(dir) == "fuzz.qfl\n", "a refused copy leaves no temporary");
        return std::nullopt;
    }
    return qffuzz::read_file(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qftest::Ledger first;
    try {
        first = qftest::parse_tree(bytes, "fuzz.qfl");
    } catch (const std::runtime_error&) {
        return 0;
    }
    QF_FUZZ_CHECK(!first.elements.empty(), "a document that parses has a root");

    qftest::Ledger extended = first;
    qftest::append_block(extended, k_block);
    std::optional<std::string> expected;
    try {
        expected = qftest::serialise_tree(extended);
    } catch (const std::runtime_error&) {
    }
    QF_FUZZ_CHECK(streamed_copy(bytes) == expected, "the one-pass copy writes what the tree writer writes");

    std::string written;
    try {
        written = qftest::serialise_tree(first);
    } catch (const std::runtime_error& e) {
        // Whatever the reader accepted, the writer must carry, except a name that would not read
        // back from UTF-8: expat takes U+00AA, U+00B5 and U+00BA in names only in other encodings.
        QF_FUZZ_CHECK(has_name_with(first, {"\xc2\xaa", "\xc2\xb5", "\xc2\xba"}),
                      "a parsed ledger serialises", e.what());
        return 0;
    }
    // Texts and attribute values go out as references, so only a non-ASCII name can put a byte
    // above 0x7F into the file.
    if (names_are_ascii(first)) {
        QF_FUZZ_CHECK(is_ascii(written), "a ledger with ASCII names is written as ASCII");
    }

    qftest::Ledger second;
    try {
        second = qftest::parse_tree(written, "fuzz.qfl");
    } catch (const std::runtime_error& e) {
        qffuzz::broken("parse_ledger(written)", "a serialised ledger parses again", e.what());
    }
    check_same_tree(first, second);
    QF_FUZZ_CHECK(qftest::serialise_tree(second) == written, "serialising is a fixed point");
    return 0;
}
