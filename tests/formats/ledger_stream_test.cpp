// The one-pass readers and the streaming copy against the element tree: for any document, the
// copy with a block appended must be the bytes the tree writer gives, and a failure anywhere must
// leave the old file and no temporary.
#include "formats/chain.hpp"
#include "formats/chain_walk.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace qftest;

namespace {

// The csv holds a two-byte character, an ampersand and angle brackets, so the appended block needs
// escaping just as the copied document does.
const qf::Block k_block = {"id,name\n1,caf\xc3\xa9 & <co>\n", "Quillfen Updated", "Thu Jan  2 03:04:05 2025 UTC",
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

// About `size` bytes of character data, as they stand in a document, whose text needs escaping
// throughout, so that the copy flushes mid-document.
std::string large_text(std::size_t size) {
    std::string text;
    // Whole lines are added until the size is reached, so the result can run past `size` by less
    // than one line, and no reference or two-byte character is cut in half.
    while (text.size() < size) {
        text += "1,Malm\xc3\xb6 &amp; S\xc3\xa3o Paulo,&lt;x>,\"q\"\n";
    }
    return text;
}

struct CopyCase {
    const char* what;
    std::string document;
};

TEST(AppendBlockToLedger, WritesTheBytesOfTheTreeWithTheBlockAppended) {
    // The last case puts at least 3 << 20 = 3,145,728 bytes in one text and 1,048,576 in another,
    // with more elements after each, so the copy has to carry on correctly once output has been
    // flushed.
    const std::vector<CopyCase> cases = {
        {"a chain of one block",
         "<Quillfen><block><csv>a</csv><comment>c</comment><datetime>d</datetime><hash>h</hash></block></Quillfen>"},
        {"an empty root", "<r/>"},
        {"a root with text only", "<r>text &amp; more</r>"},
        {"declaration, comments, processing instructions, CDATA, tails and empty elements",
         "<?xml version=\"1.0\"?>\n<!-- c --><r a=\"x&quot;y\" b='1&#10;2'><x/><y></y>t1<!--c-->t2"
         "<z>in<q/>tail</z>end<?pi data?><![CDATA[<cd>&]]><e k=\"v\" /></r>\n<!-- after -->\n"},
        {"internal entities and hash elements at several depths",
         "<!DOCTYPE r [<!ENTITY e \"ent&#38;#38;ity\">]><r>&e;<hash>h1</hash><deep><hash>h2<c/>x</hash></deep></r>"},
        {"CR LF, CR and tab", "<r\r\n a=\"t\tb\">l1\r\nl2\rl3\t</r>"},
        {"characters beyond ASCII", "<r>caf\xc3\xa9 \xf0\x9f\x98\x80</r>"},
        {"a document in ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r \xe9=\"\xe9\">\xe9</r>"},
        {"texts larger than the write buffer",
         "<Quillfen><block><csv>" + large_text(3 << 20) + "</csv><hash>h</hash></block><block><csv>" +
             large_text(1 << 20) + "</csv></block>tail</Quillfen>"},
    };
    for (const CopyCase& c : cases) {
        TempDir dir;
        const std::string path = dir.file("demo.qfl");
        spit(path, c.document);
        // The expected bytes are built in memory from the same document, so the streaming copy is
        // held to the tree writer and not to literals kept here.
        qftest::Ledger tree = qftest::parse_tree(c.document, "demo.qfl");
        const std::string* last_hash = nullptr;
        // Walking from the back stops at the last `hash` in the order of the tree's elements, at
        // whatever depth it stands.
        for (auto it = tree.elements.rbegin(); it != tree.elements.rend() && last_hash == nullptr; ++it) {
            if (it->name == "hash") {
                last_hash = &it->text;
            }
        }
        // The text is copied before `append_block` runs: the pointer refers into the tree that is
        // about to grow, and the new block brings a hash of its own that must not be taken for the
        // old one.
        const std::string expected_hash = last_hash != nullptr ? *last_hash : "";
        qftest::append_block(tree, k_block);

        qf::LastText observed(qf::k_hash_name);
        qf::append_block_to_ledger(path, observed, [] { return k_block; });
        EXPECT_EQ(slurp(path), qftest::serialise_tree(tree)) << c.what;
        // A document without a hash and one whose last hash is empty both give an empty text, so
        // `found` has to be checked by itself.
        EXPECT_EQ(observed.found, last_hash != nullptr) << c.what;
        EXPECT_EQ(observed.found_text, expected_hash) << c.what;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"}) << c.what;
    }
}

TEST(AppendBlockToLedger, AFailureAnywhereKeepsTheOldFileAndLeavesNoTemporary) {
    // Big enough that the copy has written to its temporary before the fault is found.
    const std::string big = "<Quillfen><block><csv>" + large_text(3 << 20) + "</csv><hash>h</hash></block>";
    // Names with U+00AA read from ISO-8859-1 but cannot be written to a UTF-8 ledger.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    // `block_fails` makes the callback throw instead of returning a block, which puts the failure
    // in the middle of the append.
    struct Case {
        const char* what;
        std::string document;
        bool block_fails;
        std::string failure;  // the start of the message
    };
    // The cases also fix which failure wins when there are several. With an unwritable name, a
    // later parse fault is reported first, then a block that cannot be made; the name itself is
    // reported only when the document parses and the block exists.
    const std::vector<Case> cases = {
        {"a document cut short", big, false, "cannot parse ledger"},
        {"a fault after the last block", big + "</Quillfen><x/>", false, "cannot parse ledger"},
        {"the new block cannot be made", big + "</Quillfen>", true, "no working CSV"},
        {"an unwritable name, then a fault", latin1 + "<r><\xaa/><hash>h</hash>", false, "cannot parse ledger"},
        {"an unwritable name, and no block", latin1 + "<r><\xaa/><hash>h</hash></r>", true, "no working CSV"},
        {"an unwritable name", latin1 + "<r><\xaa/><hash>h</hash></r>", false, "cannot write ledger"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("demo.qfl");
        spit(path, c.document);
        qf::LastText observed(qf::k_hash_name);
        const std::string failure = failure_of([&] {
            qf::append_block_to_ledger(path, observed, [&] {
                if (c.block_fails) {
                    throw std::runtime_error("no working CSV");
                }
                return k_block;
            });
        });
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the message begins with the expected words.
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.what << ": " << failure;
        EXPECT_EQ(slurp(path), c.document) << c.what;
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"}) << c.what;
    }
}

TEST(LastText, FindsTheTextOfTheLastElementSoNamedAsTheTreeDoes) {
    // These place text after a child, one csv inside another, and an empty csv after a filled one,
    // where a one-pass reader could settle on the wrong text.
    const std::vector<std::string> documents = {
        "<r><csv>one</csv><csv>two<x/>after child</csv></r>",
        "<r><csv>outer<csv>inner</csv>tail</csv></r>",
        "<r><a><csv>deep</csv></a>root tail<csv></csv></r>",
    };
    for (const std::string& document : documents) {
        qf::LastText last(qf::k_csv_name);
        qf::parse_ledger(document, "d.qfl", last);
        EXPECT_EQ(last.require("d.qfl"), qftest::last_element_text(qftest::parse_tree(document, "d.qfl"), "csv", "d.qfl"))
            << document;
    }
    // Names compare case-sensitively, and the root is not one of its own descendants.
    for (const std::string document : {"<r><CSV>x</CSV></r>", "<csv>root &amp; only<!-- c -->joined</csv>",
                                       "<csv><x>inner</x></csv>"}) {
        qf::LastText none(qf::k_csv_name);
        qf::parse_ledger(document, "d.qfl", none);
        // Parsing succeeds for these documents; it is `require` that turns the missing element
        // into an error naming the ledger.
        EXPECT_EQ(failure_of([&] { none.require("d.qfl"); }), "ledger 'd.qfl' has no <csv> element") << document;
    }
}

TEST(ReadChain, AMalformedDocumentIsReportedBeforeABlockLackingAField) {
    TempDir dir;
    const std::string path = dir.file("demo.qfl");
    // Both faults are present: the first block has no comment, datetime or hash, and the second
    // block and the root are never closed. The parse error must win although the incomplete block
    // comes earlier.
    spit(path, "<Quillfen><block><csv>a</csv></block><block>");
    EXPECT_EQ(failure_of([&] { qf::read_chain(path); }).rfind("cannot parse ledger '" + path + "'", 0), 0u);
}

}  // namespace
