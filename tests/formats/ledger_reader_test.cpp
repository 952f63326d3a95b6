// The ledger reader: what a pass reports of a document, its encodings, entities, limits and faults.
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qftest;

namespace {

// The four elements land in one flat list in the order their start tags appear, so root is 0 and
// a, b and c are 1 to 3, the numbers root.children holds. Text before an element's first child
// belongs to that element, and text after its end tag is that element's tail. Comments and
// processing instructions split neither: the pieces around them are joined. CR LF and a lone CR
// both arrive as one LF.
TEST(LedgerReading, KeepsElementsAttributesTextsAndTailsInDocumentOrder) {
    const qftest::Ledger ledger = qftest::parse_tree(
        "<?xml version='1.0' encoding='UTF-8'?>\n<!-- before -->\n<?pi before?>\n"
        "<root z='1' a=\"2\">\n  head<!-- gone -->joined<?pi gone?>too\n"
        "  <a>A<![CDATA[<raw> & ]]>&#233;&#x1F600;&amp;</a>tail a\r\n"
        "  <b/>\r<c>\r\n</c></root>\n<!-- after -->\n",
        "hand.qfl");
    // An ASSERT, because the checks below index up to element 3 and a shorter list would be read
    // out of bounds.
    ASSERT_EQ(ledger.elements.size(), 4u);
    const qftest::Element& root = ledger.elements[0];
    EXPECT_EQ(root.name, "root");
    EXPECT_EQ(root.attributes, (std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}}));
    EXPECT_EQ(root.text, "\n  headjoinedtoo\n  ");
    EXPECT_EQ(root.children, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(root.tail, "");
    // One run gathered from four sources: plain text, a CDATA section whose markup characters stay
    // literal, two numeric references turned into UTF-8, and the predefined amp entity.
    EXPECT_EQ(ledger.elements[1].text, "A<raw> & \xc3\xa9\xf0\x9f\x98\x80&");
    EXPECT_EQ(ledger.elements[1].tail, "tail a\n  ");
    EXPECT_EQ(ledger.elements[2].text, "");
    EXPECT_EQ(ledger.elements[2].tail, "\n");
    EXPECT_EQ(ledger.elements[3].text, "\n");
    // Writing back is not a byte copy. The declaration and everything outside the root are gone,
    // attributes take double quotes, an empty element becomes <b />, and non-ASCII characters
    // become decimal references, so &#x1F600; comes back as &#128512;. The CDATA section returns
    // as escaped text.
    EXPECT_EQ(qftest::serialise_tree(ledger),
              "<root z=\"1\" a=\"2\">\n  headjoinedtoo\n  <a>A&lt;raw&gt; &amp; &#233;&#128512;&amp;</a>tail a\n"
              "  <b />\n<c>\n</c></root>");
}

TEST(LedgerReading, EncodingFollowsTheByteOrderMarkOrDeclaration) {
    // The length has to be given because the literal holds NUL bytes: a plain C string would end
    // after the first '<'. The 18 bytes are a 2-byte mark and eight UTF-16 units of 2 bytes each.
    const std::string utf16le("\xff\xfe<\0r\0>\0\xe9\0<\0/\0r\0>\0", 18);
    EXPECT_EQ(qftest::parse_tree(utf16le, "u16.qfl").elements.at(0).text, "\xc3\xa9");
    EXPECT_EQ(qftest::parse_tree("<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe9</r>", "latin.qfl").elements.at(0).text,
              "\xc3\xa9");
    EXPECT_EQ(qftest::parse_tree("\xef\xbb\xbf<r>x</r>", "bom.qfl").elements.at(0).text, "x");
}

// The reference inside the entity's value and the &amp; both end up decoded, in content and in an
// attribute alike. The default for kind comes from the ATTLIST and not from the tag, so only by
// may appear in the list.
TEST(LedgerReading, InternalEntitiesAreExpandedAndDefaultedAttributesLeftOut) {
    const qftest::Ledger ledger = qftest::parse_tree(
        "<!DOCTYPE r [<!ENTITY who 'caf&#233; &amp; co'><!ATTLIST r kind CDATA 'plain'>]><r by='&who;'>&who;</r>",
        "ent.qfl");
    EXPECT_EQ(ledger.elements.at(0).text, "caf\xc3\xa9 & co");
    EXPECT_EQ(ledger.elements[0].attributes,
              (std::vector<std::pair<std::string, std::string>>{{"by", "caf\xc3\xa9 & co"}}));
}

TEST(LedgerReading, AnExternalSubsetIsNotReadAndOnlyUndeclaredReferencesFail) {
    // The internal subset is left open here so that each case can append further declarations
    // before closing it with "]>". The port on the local host need not answer, since the test
    // expects the subset to stay unread.
    const std::string doctype = "<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/x.dtd' [<!ENTITY e 'fine'>";
    const qftest::Ledger ledger = qftest::parse_tree(doctype + "]><r a='&e;'>&e;</r>", "ext.qfl");
    EXPECT_EQ(ledger.elements.at(0).text, "fine");
    EXPECT_EQ(ledger.elements[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"a", "fine"}}));
    // With an external subset named but unread, XML lets a parser pass over an undeclared entity
    // instead of calling it an error. The reader has to report it itself, wherever the reference
    // hides: directly, inside another entity's value, or in markup that an entity expands to.
    const std::vector<std::pair<const char*, std::string>> undeclared = {
        {"in content", doctype + "]><r>&u;</r>"},
        {"in an attribute", doctype + "]><r a='x&u;y'/>"},
        {"through a declared entity, in an attribute", doctype + "<!ENTITY v 'a&u;b'>]><r a='&v;'/>"},
        {"in an attribute of markup from an entity", doctype + "<!ENTITY m \"<q a='&u;'/>\">]><r>&m;</r>"},
    };
    for (const auto& [where, bytes] : undeclared) {
        EXPECT_NE(failure_of([&] { qftest::parse_tree(bytes, "ext.qfl"); }).find("the entity 'u' is not declared"),
                  std::string::npos)
            << where;
    }
}

TEST(LedgerReading, NestingBeyondAThousandFailsWithoutGrowing) {
    // The root counts as the first level, so 1000 nested tags are the deepest document accepted
    // and 1001 the shallowest one refused. Testing both sides pins the limit exactly.
    const auto nested = [](std::size_t depth) {
        std::string bytes;
        for (std::size_t i = 0; i < depth; ++i) bytes += "<a>";
        for (std::size_t i = 0; i < depth; ++i) bytes += "</a>";
        return bytes;
    };
    EXPECT_NO_THROW(qftest::parse_tree(nested(1000), "deep.qfl"));
    EXPECT_NE(failure_of([&] { qftest::parse_tree(nested(1001), "deep.qfl"); }).find("nested more than 1000 deep"),
              std::string::npos);
}

TEST(LedgerReading, MalformedDocumentsFailWithTheParserCauseAndPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no element found at line 1, column 1"},
        {"just text", "syntax error at line 1, column 1"},
        {"<r/><r/>", "junk after document element at line 1, column 5"},
        {"<r>\n<a></r>", "mismatched tag at line 2, column 6"},
        {"<r>\n  <a>", "no element found at line 2, column 6"},
        {"<r>&#1;</r>", "reference to invalid character number at line 1, column 4"},
        {"<r a='1' a='2'/>", "duplicate attribute at line 1, column 10"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(failure_of([&] { qftest::parse_tree(bytes, "bad.qfl"); }), "cannot parse ledger 'bad.qfl': " + message);
    }
}

// The bytes are a std::string so that a document can contain a NUL. The cause is only a fragment
// looked for within the message, while what labels the case when a check fails.
struct HostileCase {
    const char* what;
    std::string bytes;
    const char* cause;
};

// Each level refers ten times to the one below, so a9 stands for 10^9 copies of a0's text although
// the document itself is under a kilobyte. Only a limit on expansion stops it early.
std::string entity_bomb() {
    std::string doc = "<!DOCTYPE r [<!ENTITY a0 'lollollollollollollollollollol'>";
    for (int level = 1; level < 10; ++level) {
        doc += "<!ENTITY a" + std::to_string(level) + " '";
        for (int k = 0; k < 10; ++k) {
            doc += "&a" + std::to_string(level - 1) + ";";
        }
        doc += "'>";
    }
    return doc + "]><r>&a9;</r>";
}

// The names n0 to n99999 are all distinct. The optional repeat of n0 comes last, so the duplicate
// shows up only after every other name has been taken in, which would be slow for a reader that
// compares each name with all earlier ones.
std::string many_attributes(bool repeat_the_first) {
    std::string doc = "<r";
    for (int i = 0; i < 100000; ++i) {
        doc += " n" + std::to_string(i) + "='v'";
    }
    return doc + (repeat_the_first ? " n0='again'" : "") + "/>";
}

// Inputs built to make a reader fetch, expand or choke: each fails at once, naming the cause,
// and nothing outside the document is read.
TEST(LedgerReading, HostileDocumentsFailCleanlyAndQuickly) {
    TempDir dir;
    // Both files really exist, so a reader that did open them would give itself away: SECRET or
    // the outside text could turn up in the message, or the reference to e would resolve and the
    // document would not fail at all.
    spit(dir.file("secret.txt"), "SECRET");
    spit(dir.file("evil.dtd"), "<!ENTITY e 'from outside'>");
    const std::string secret = "file://" + dir.file("secret.txt");
    const std::string dtd = "file://" + dir.file("evil.dtd");
    // Two wordings for a missing entity are expected. The parser's own "undefined entity" applies
    // when the document has no external subset or parameter entity reference, or declares itself
    // standalone. Otherwise the declaration might sit in something unread, and the reader's "not
    // declared in the file" message takes over.
    const std::vector<HostileCase> cases = {
        {"entity expansion bomb", entity_bomb(), "limit on input amplification factor"},
        {"external entity to a local file", "<!DOCTYPE r [<!ENTITY e SYSTEM '" + secret + "'>]><r>&e;</r>",
         "external entity, which is never read"},
        {"external entity to a URL", "<!DOCTYPE r [<!ENTITY e SYSTEM 'http://127.0.0.1:9/x'>]><r>&e;</r>",
         "external entity, which is never read"},
        {"external entity in an attribute", "<!DOCTYPE r [<!ENTITY e SYSTEM '" + secret + "'>]><r a='&e;'/>",
         "reference to external entity in attribute"},
        {"external document type definition", "<!DOCTYPE r SYSTEM '" + dtd + "'><r>&e;</r>",
         "the entity 'e' is not declared in the file"},
        {"external definition, an entity in an attribute", "<!DOCTYPE r SYSTEM '" + dtd + "'><r a='&e;'/>",
         "the entity 'e' is not declared in the file"},
        {"external definition, standalone", "<?xml version='1.0' standalone='yes'?><!DOCTYPE r SYSTEM '" + dtd +
                                                "'><r>&e;</r>",
         "undefined entity"},
        {"undeclared entity", "<r>&e;</r>", "undefined entity"},
        {"undeclared entity in an attribute", "<r a='&e;'/>", "undefined entity"},
        {"parameter entity", "<!DOCTYPE r [<!ENTITY % p '<!ENTITY e \"x\">'> %p;]><r>&e;</r>",
         "the entity 'e' is not declared in the file"},
        {"external parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM '" + dtd + "'> %p;]><r>&e;</r>",
         "the entity 'e' is not declared in the file"},
        {"NUL byte", std::string("<r>a\0b</r>", 9), "not well-formed (invalid token)"},
        {"invalid UTF-8", "<r>caf\xe9</r>", "not well-formed (invalid token)"},
        {"one attribute among many repeated", many_attributes(true), "duplicate attribute"},
    };
    for (const auto& c : cases) {
        // The documents are already built at this point, so the time covers parsing alone, and the
        // steady clock is not disturbed by changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        const std::string message = failure_of([&] { qftest::parse_tree(c.bytes, "hostile.qfl"); });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Searching backwards from position 0 tests for a prefix. It also proves that the document
        // failed, since an empty message cannot match.
        EXPECT_EQ(message.rfind("cannot parse ledger 'hostile.qfl': ", 0), 0u) << c.what << ": " << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << c.what;
        EXPECT_EQ(message.find("from outside"), std::string::npos) << c.what;
        EXPECT_LT(took.count(), 5.0) << c.what;
    }
}

TEST(LedgerReading, ManyDistinctAttributesAreKeptInOrder) {
    const qftest::Ledger ledger = qftest::parse_tree(many_attributes(false), "wide.qfl");
    ASSERT_EQ(ledger.elements.at(0).attributes.size(), 100000u);
    EXPECT_EQ(ledger.elements[0].attributes.back().first, "n99999");
    // The expected output is derived from the input: single quotes become double, and a space goes
    // in before the final two characters, "/>", as the writer puts one there.
    std::string expected = many_attributes(false);
    std::replace(expected.begin(), expected.end(), '\'', '"');
    expected.insert(expected.size() - 2, " ");
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of about a
    // megabyte each.
    EXPECT_TRUE(qftest::serialise_tree(ledger) == expected);
}

// A million levels stop at the depth limit as one clean failure, before anything recurses or grows.
TEST(LedgerReading, DocumentNestedAMillionDeepFailsCleanlyAtTheDepthLimit) {
    constexpr std::size_t depth = 1000000;
    std::string doc;
    // Each level takes 7 bytes, 3 for the start tag and 4 for the end tag, with a little room for
    // the "x" in the middle.
    doc.reserve(depth * 7 + 8);
    for (std::size_t i = 0; i < depth; ++i) {
        doc += "<a>";
    }
    doc += "x";
    for (std::size_t i = 0; i < depth; ++i) {
        doc += "</a>";
    }
    // The whole document is on one line. The 1001st start tag ends at column 3003, so 3004 is the
    // column just past the first tag that goes too deep.
    EXPECT_EQ(failure_of([&] { qftest::parse_tree(doc, "deep.qfl"); }),
              "cannot parse ledger 'deep.qfl': elements nested more than 1000 deep at line 1, column 3004");
}

TEST(LedgerReading, LastElementTextIsFoundAtAnyDepthInDocumentOrder) {
    const qftest::Ledger ledger = qftest::parse_tree(
        "<r><hash>1</hash><x><y><hash>2</hash></y></x><block><hash/></block><z><hash>3<q/>after</hash></z><w/></r>",
        "find.qfl");
    // Four hash elements match, at different depths, and the one that starts last wins. Its text
    // is "3" alone, because "after" follows the q child and is therefore that child's tail.
    EXPECT_EQ(qftest::last_element_text(ledger, "hash", "find.qfl"), "3");
    // The root is not one of its own descendants.
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "r", "find.qfl"); }),
              "ledger 'find.qfl' has no <r> element");
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "csv", "find.qfl"); }),
              "ledger 'find.qfl' has no <csv> element");
    // Names are compared with case, so Hash does not find hash.
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "Hash", "find.qfl"); }),
              "ledger 'find.qfl' has no <Hash> element");
}

TEST(LedgerFile, ReadingAcrossChunkBoundariesGivesWhatParsingInMemoryGives) {
    TempDir dir;
    // Multi-byte characters, references and CR LF pairs fall on every kind of chunk boundary; texts
    // reach a receiver in runs of many lines, and a line longer than a run comes whole or in parts.
    std::string text = "a" + std::string(100000, 'x') + "\r\n" + std::string(200000, 'y');
    // The expected text is built by hand beside the input, with line ends normalised and
    // references decoded. Comparing the file with the in-memory parse alone would miss a fault
    // common to both.
    std::string expected = "a" + std::string(100000, 'x') + "\n" + std::string(200000, 'y');
    // Each added line is 25 bytes, an odd length, so boundaries a power of two apart fall on
    // differing bytes of the line.
    while (text.size() < 3 * (1u << 20) + 17) {
        text += "caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#233;\r\n";
        expected += "caf\xc3\xa9 \xf0\x9f\x98\x80 & \xc3\xa9\n";
    }
    const std::string doc = "<Quillfen><block><csv>" + text + "</csv></block>\n</Quillfen>";
    spit(dir.file("big.qfl"), doc);
    const qftest::Ledger from_file = qftest::read_tree(dir.file("big.qfl"));
    const qftest::Ledger from_memory = qftest::parse_tree(doc, "big.qfl");
    EXPECT_EQ(qftest::serialise_tree(from_file), qftest::serialise_tree(from_memory));
    // Element 2 is csv, after Quillfen and block.
    EXPECT_TRUE(from_file.elements.at(2).text == expected);
}

// A document fed in pieces, down to single bytes, reads as it does whole, and fails where it does,
// whether the pieces are handed over or put into the parser's own buffer.
TEST(LedgerFeed, PiecesOfAnySizeGiveWhatParsingWholeGives) {
    std::string text;
    while (text.size() < (1u << 20) + 5) {
        text += "caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#233;\r\n";
    }
    // The list mixes sound documents with ones that fail at the start, in the middle and only at
    // the end of input. The last has a UTF-8 lead byte with no continuation, which a reader must
    // not mistake for a character merely cut by a piece boundary.
    const std::vector<std::string> documents = {
        "<Quillfen a='1'><block><csv>" + text + "</csv><!-- c --><hash>h</hash></block>\n</Quillfen>\n",
        "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'x&#233;'>]><r>&e;<s b='&e;'/></r>",
        "", "just text", "<r>\n  <a>", "<r/><r/>", "<r>&#1;</r>", "<r>caf\xc3</r>",
    };
    // The document written back, or the failure.
    const auto outcome = [](const std::function<qftest::Ledger()>& read) {
        // Success and failure are folded into one string, so a single comparison covers both. The
        // bytes are assigned only if reading and writing back both finish.
        std::string bytes;
        const std::string failure = failure_of([&] { bytes = serialise_tree(read()); });
        return failure.empty() ? bytes : failure;
    };
    for (const std::string& doc : documents) {
        const std::string expected = outcome([&] { return qftest::parse_tree(doc, "fed.qfl"); });
        // Pieces of 1 and 3 bytes cut through multi-byte characters and references, while 3 MiB is
        // larger than any of the documents and so hands each over in one go.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{3} << 20}) {
            // Byte-by-byte feeding is left to the short documents, as the first one is over a
            // megabyte.
            if (piece == 1 && doc.size() > 4096) {
                continue;
            }
            SCOPED_TRACE(doc.substr(0, 40) + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(outcome([&] { return qftest::feed_tree(doc, "fed.qfl", piece); }), expected);
            EXPECT_EQ(outcome([&] { return qftest::feed_tree(doc, "fed.qfl", piece, true); }), expected);
        }
    }
}

TEST(LedgerFile, ReadingAMissingOrMalformedFileNamesIt) {
    TempDir dir;
    const std::string missing = dir.file("missing.qfl");
    EXPECT_EQ(failure_of([&] { qftest::read_tree(missing); }),
              "cannot read ledger '" + missing + "': No such file or directory");
    // An empty file can be read, so it fails as a document without a root element, in the same
    // words as an empty string parsed from memory.
    spit(dir.file("empty.qfl"), "");
    EXPECT_EQ(failure_of([&] { qftest::read_tree(dir.file("empty.qfl")); }),
              "cannot parse ledger '" + dir.file("empty.qfl") + "': no element found at line 1, column 1");
    // For a directory only the start of the message is checked, leaving the system's own wording
    // of the cause open.
    EXPECT_NE(failure_of([&] { qftest::read_tree(dir.path); }).find("cannot read ledger '" + dir.path + "'"),
              std::string::npos);
}

}  // namespace
