/*
 * Checks the ledger's XML from both ends: the exact bytes and digests that are written, and what
 * reading gives back for ordinary, malformed and hostile documents. The tests use a flat tree in
 * which each element stands in document order and the root is element 0, so they can build a
 * document, serialise it, parse it again and compare. Fixed digests and byte counts pin the
 * format, since each block's digest takes in the one before it. The file tests add chunked reading
 * and replacement that leaves the old content in place on failure. The last tests cover the time
 * text, which is itself part of the hashed data.
 */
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
#include <stdexcept>
#include <string>
#include <vector>

using namespace qftest;

namespace {

constexpr const char* k_genesis_time = "Thu Jan  2 03:04:05 2025 UTC";
// Digest of the first block with the time above; the second block is hashed on top of it, so
// changing that time would change both digests.
constexpr const char* k_genesis_hash = "0414748fa886636c640bb3cfea64126aa90d3bb3a3c10b67b4ba380be8a87c8f";
constexpr const char* k_cafe_hash = "62f624bbac692e8733cdd57891f4dab4499a412e20c48c3b212575063ce9041a";

const std::string k_genesis_file = genesis_ledger();

// A root element without blocks. Tests that need another document rename this root and fill it.
qftest::Ledger empty_chain() {
    qftest::Ledger ledger;
    ledger.elements.emplace_back().name = "Quillfen";
    return ledger;
}

// The order is snapshot, comment, time and digest, the same order in which the texts are hashed
// and written.
qf::Block genesis_block() {
    return {"Create Your New CSV Content Here", "Quillfen Initialized", k_genesis_time, k_genesis_hash};
}


// A document whose root holds `text` as its only content.
qftest::Ledger text_document(const std::string& text) {
    qftest::Ledger ledger = empty_chain();
    ledger.elements[0].name = "r";
    ledger.elements[0].text = text;
    return ledger;
}

TEST(LedgerFile, GenesisLedgerIsTheKnownBytes) {
    // The first block has no predecessor, so the word "None" takes the place of the previous
    // digest.
    EXPECT_EQ(qf::hash_block("None", "Create Your New CSV Content Here", "Quillfen Initialized", k_genesis_time),
              k_genesis_hash);
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    const std::string bytes = qftest::serialise_tree(ledger);
    EXPECT_EQ(bytes, k_genesis_file);
    EXPECT_EQ(bytes.size(), 244u);
}

TEST(LedgerFile, SecondBlockWithAccentedSnapshotIsTheKnownBytes) {
    const std::string snapshot = "id,name\n1,caf\xc3\xa9\n";
    const std::string time = "Thu Jan  2 03:05:00 2025 UTC";
    // Passing the first block's digest as the previous one is what links the two blocks.
    const std::string digest = qf::hash_block(k_genesis_hash, snapshot, "Quillfen Updated", time);
    EXPECT_EQ(digest, k_cafe_hash);

    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    qftest::append_block(ledger, {snapshot, "Quillfen Updated", time, digest});
    const std::string bytes = qftest::serialise_tree(ledger);
    // The first 11 characters from the end are the closing root tag. Cutting them off and adding
    // them again behind the new block shows that the first block's bytes stay the same when
    // another follows.
    EXPECT_EQ(bytes, k_genesis_file.substr(0, k_genesis_file.size() - 11) +
                         "<block><csv>id,name\n1,caf&#233;\n</csv><comment>Quillfen Updated</comment>"
                         "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime><hash>" +
                         k_cafe_hash + "</hash></block></Quillfen>");
    EXPECT_EQ(bytes.size(), 451u);

    // The digest is over the characters, not over the reference that stands in the file.
    const qftest::Ledger back = qftest::parse_tree(bytes, "two.qfl");
    EXPECT_EQ(qftest::last_element_text(back, "csv", "two.qfl"), snapshot);
}

struct HashCase {
    const char* what;
    std::vector<std::string> texts;  // previous, csv, comment, datetime
    const char* digest;
};

TEST(HashBlock, DigestOfTheJoinedUtf8Texts) {
    // The texts are joined with " | " and nothing marks a separator that is part of a text. "a |
    // b" with "c" and "a" with "b | c" therefore join to the same characters and share one digest.
    // Hashing works on the characters themselves, so "&" and "&amp;" give different digests.
    const std::vector<HashCase> cases = {
        {"genesis", {"None", "Create Your New CSV Content Here", "Quillfen Initialized", k_genesis_time}, k_genesis_hash},
        {"all texts empty: separators only", {"", "", "", ""},
         "5e12f2faf414f0481ea7b66f43d52ffee0b35965281cd2cae8850e6cd0844bf4"},
        {"separator inside a text is not escaped (1)", {"a | b", "c", "", ""},
         "e5d47d7ed40b03afbd3047209fa790066174c419c9ff8ca91b5f5f0df5a53385"},
        {"separator inside a text is not escaped (2)", {"a", "b | c", "", ""},
         "e5d47d7ed40b03afbd3047209fa790066174c419c9ff8ca91b5f5f0df5a53385"},
        {"ampersand as a character", {"None", "&", "x", "y"},
         "91e518c6346541e95c462cf100bbbbd8815d80db588111ee83696c4e73afe50a"},
        {"escaped form is a different text", {"None", "&amp;", "x", "y"},
         "53ee239748aa5ea52195f3f187e23b308f8e99ac5f41364686a1018ee6860a32"},
        {"code point above U+FFFF as four UTF-8 bytes", {"None", "\xf0\x9f\x98\x80", "x", "y"},
         "83a786ef54943ea1908b1fb44042cfa66c6e378c815f84c0dea5dbf91372a8e8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qf::hash_block(c.texts[0], c.texts[1], c.texts[2], c.texts[3]), c.digest) << c.what;
    }
}

struct EscapeCase {
    std::string text;
    std::string as_text;       // the element <r> holding it as text
    std::string as_attribute;  // the element <r> holding it as the value of attribute a
};

TEST(LedgerEscaping, TextsAndAttributeValuesAreWrittenEscapedAndReadBackUnchanged) {
    // A carriage return is always written as a reference, because an XML parser turns a bare one
    // into a line feed. Tab and line feed need this only in attribute values, where a parser would
    // turn them into spaces. Double quotes are escaped only there too, since they enclose the
    // value; single quotes can stay. Characters beyond ASCII become decimal references, so é is
    // &#233; in both places.
    const std::vector<EscapeCase> cases = {
        {"a & b < c > d", "<r>a &amp; b &lt; c &gt; d</r>", "<r a=\"a &amp; b &lt; c &gt; d\" />"},
        {"\"q\" 'a'", "<r>\"q\" 'a'</r>", "<r a=\"&quot;q&quot; 'a'\" />"},
        {"tab\tLF\nend", "<r>tab\tLF\nend</r>", "<r a=\"tab&#09;LF&#10;end\" />"},
        {"cr\rcrlf\r\n", "<r>cr&#13;crlf&#13;\n</r>", "<r a=\"cr&#13;crlf&#13;&#10;\" />"},
        {"caf\xc3\xa9", "<r>caf&#233;</r>", "<r a=\"caf&#233;\" />"},
        {"\xe2\x82\xac\xef\xbb\xbf", "<r>&#8364;&#65279;</r>", "<r a=\"&#8364;&#65279;\" />"},
        {"\xf0\x9f\x98\x80!", "<r>&#128512;!</r>", "<r a=\"&#128512;!\" />"},
        {"\xc2\x80\xf4\x8f\xbf\xbf", "<r>&#128;&#1114111;</r>", "<r a=\"&#128;&#1114111;\" />"},
        {"]]> ~ \x7f", "<r>]]&gt; ~ \x7f</r>", "<r a=\"]]&gt; ~ \x7f\" />"},
        {"", "<r />", "<r a=\"\" />"},
        {" ", "<r> </r>", "<r a=\" \" />"},
    };
    for (const auto& c : cases) {
        const std::string as_text = qftest::serialise_tree(text_document(c.text));
        EXPECT_EQ(as_text, c.as_text);
        EXPECT_EQ(qftest::parse_tree(as_text, "t.qfl").elements.at(0).text, c.text) << c.as_text;

        // The empty text leaves the root without content, so only the attribute decides what is
        // written.
        qftest::Ledger attribute = text_document("");
        attribute.elements[0].attributes = {{"a", c.text}};
        const std::string as_attribute = qftest::serialise_tree(attribute);
        EXPECT_EQ(as_attribute, c.as_attribute);
        const qftest::Ledger back = qftest::parse_tree(as_attribute, "a.qfl");
        ASSERT_EQ(back.elements.at(0).attributes.size(), 1u);
        EXPECT_EQ(back.elements[0].attributes[0].second, c.text) << c.as_attribute;
    }
}

// Texts are scanned many bytes at a time: each kind of byte must be seen at every place in and
// across those steps, and only there.
TEST(LedgerEscaping, EachByteToEscapeIsFoundWhereverItStands) {
    // An empty second text marks a piece that must be refused instead of written.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"&", "&amp;"}, {"<", "&lt;"},     {">", "&gt;"},         {"\r", "&#13;"},         {"\t", "\t"},
        {"\n", "\n"},   {"\x7f", "\x7f"}, {"\"", "\""},          {"\xc3\xa9", "&#233;"}, {"\xf0\x9f\x98\x80", "&#128512;"},
        {" ", " "},     {"~", "~"},       {"\x1f", ""},          {"\x01", ""},
    };
    const std::string filler(48, 'x');
    for (const auto& [piece, escaped] : pieces) {
        // Moving the piece through 41 places puts it at each offset of a step of 8, 16 or 32
        // bytes, with more filler behind it.
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string text = filler.substr(0, at) + piece + filler.substr(at);
            if (escaped.empty()) {
                // A control must be noticed at each place as well; one that was skipped would end
                // up in a document that no parser accepts.
                EXPECT_NE(failure_of([&] { qftest::serialise_tree(text_document(text)); }).find("cannot store"),
                          std::string::npos)
                    << at;
                continue;
            }
            EXPECT_EQ(qftest::serialise_tree(text_document(text)),
                      "<r>" + filler.substr(0, at) + escaped + filler.substr(at) + "</r>")
                << testing::PrintToString(piece) << " at " << at;
        }
    }
}

TEST(LedgerEscaping, LongTextWithScatteredEscapesRoundTrips) {
    std::string text;
    for (int i = 0; i < 50000; ++i) {
        text += "plain run " + std::to_string(i) + (i % 3 == 0 ? " & " : "") + (i % 7 == 0 ? "\xc3\xa9" : "") + "\n";
    }
    const std::string bytes = qftest::serialise_tree(text_document(text));
    // References replace all characters beyond ASCII, so no byte may reach 0x80. The assertion
    // stops at the first one instead of reporting each.
    for (const char c : bytes) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    }
    EXPECT_EQ(qftest::parse_tree(bytes, "long.qfl").elements.at(0).text, text);
}

TEST(LedgerEscaping, TextsNoLedgerFileCanCarryAreRefused) {
    // XML 1.0 allows neither these controls nor U+FFFE and U+FFFF, not even as references, so
    // refusing is the only way to avoid an unreadable file. The literal "a\x01" is kept apart from
    // "b" because b would be read as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(1, '\0'), "U+0000"},
        {"a\x01" "b", "U+0001"},
        {"\x1f", "U+001F"},
        {"\xef\xbf\xbe", "U+FFFE"},
        {"x\xef\xbf\xbf", "U+FFFF"},
        {"caf\xe9", "not UTF-8"},
        {"\xed\xa0\x80", "not UTF-8"},  // a surrogate
        {"\xc3", "not UTF-8"},
    };
    for (const auto& [text, named] : cases) {
        EXPECT_NE(failure_of([&] { qftest::serialise_tree(text_document(text)); }).find(named), std::string::npos)
            << named;
        if (text.find('\0') != std::string::npos) {
            continue;  // attribute values reach the writer as C strings, as the parser gives them
        }
        qftest::Ledger attribute = text_document("");
        attribute.elements[0].attributes = {{"a", text}};
        EXPECT_NE(failure_of([&] { qftest::serialise_tree(attribute); }).find(named), std::string::npos) << named;
    }
}

TEST(LedgerReading, KeepsElementsAttributesTextsAndTailsInDocumentOrder) {
    // The document mixes what the reader drops (declaration, comments, processing instructions)
    // with what it must keep. The dropped parts inside the root split a run of text, which has to
    // come back as one piece.
    const qftest::Ledger ledger = qftest::parse_tree(
        "<?xml version='1.0' encoding='UTF-8'?>\n<!-- before -->\n<?pi before?>\n"
        "<root z='1' a=\"2\">\n  head<!-- gone -->joined<?pi gone?>too\n"
        "  <a>A<![CDATA[<raw> & ]]>&#233;&#x1F600;&amp;</a>tail a\r\n"
        "  <b/>\r<c>\r\n</c></root>\n<!-- after -->\n",
        "hand.qfl");
    ASSERT_EQ(ledger.elements.size(), 4u);
    const qftest::Element& root = ledger.elements[0];
    EXPECT_EQ(root.name, "root");
    EXPECT_EQ(root.attributes, (std::vector<std::pair<std::string, std::string>>{{"z", "1"}, {"a", "2"}}));
    // An element's text ends at its first child. What follows a child's end tag is stored as that
    // child's tail, so "tail a" belongs to element 1 and not to the root.
    EXPECT_EQ(root.text, "\n  headjoinedtoo\n  ");
    // Children are kept as indexes into the flat list, not as nested objects.
    EXPECT_EQ(root.children, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(root.tail, "");
    EXPECT_EQ(ledger.elements[1].text, "A<raw> & \xc3\xa9\xf0\x9f\x98\x80&");
    EXPECT_EQ(ledger.elements[1].tail, "tail a\n  ");
    EXPECT_EQ(ledger.elements[2].text, "");
    // The lone carriage return behind the empty element reads as one line feed, and so does the CR
    // LF pair inside the next one.
    EXPECT_EQ(ledger.elements[2].tail, "\n");
    EXPECT_EQ(ledger.elements[3].text, "\n");
    // Writing gives one fixed form whatever the source used: double quotes around attributes,
    // escaped text in place of CDATA and decimal references, so &#x1F600; becomes &#128512;.
    EXPECT_EQ(qftest::serialise_tree(ledger),
              "<root z=\"1\" a=\"2\">\n  headjoinedtoo\n  <a>A&lt;raw&gt; &amp; &#233;&#128512;&amp;</a>tail a\n"
              "  <b />\n<c>\n</c></root>");
}

TEST(LedgerReading, EncodingFollowsTheByteOrderMarkOrDeclaration) {
    // In UTF-16 every second byte of this text is NUL, so the length of 18 has to be given: 2
    // bytes of byte order mark and 8 characters of 2 bytes.
    const std::string utf16le("\xff\xfe<\0r\0>\0\xe9\0<\0/\0r\0>\0", 18);
    EXPECT_EQ(qftest::parse_tree(utf16le, "u16.qfl").elements.at(0).text, "\xc3\xa9");
    EXPECT_EQ(qftest::parse_tree("<?xml version='1.0' encoding='ISO-8859-1'?><r>\xe9</r>", "latin.qfl").elements.at(0).text,
              "\xc3\xa9");
    // The byte order mark only tells the encoding and is not part of the text.
    EXPECT_EQ(qftest::parse_tree("\xef\xbb\xbf<r>x</r>", "bom.qfl").elements.at(0).text, "x");
}

TEST(LedgerReading, InternalEntitiesAreExpandedAndDefaultedAttributesLeftOut) {
    const qftest::Ledger ledger = qftest::parse_tree(
        "<!DOCTYPE r [<!ENTITY who 'caf&#233; &amp; co'><!ATTLIST r kind CDATA 'plain'>]><r by='&who;'>&who;</r>",
        "ent.qfl");
    EXPECT_EQ(ledger.elements.at(0).text, "caf\xc3\xa9 & co");
    // The attribute "kind" exists only as a default in the document type, so it is not listed.
    // Keeping it would write an attribute that the document itself never had.
    EXPECT_EQ(ledger.elements[0].attributes,
              (std::vector<std::pair<std::string, std::string>>{{"by", "caf\xc3\xa9 & co"}}));
}

TEST(LedgerReading, AnExternalSubsetIsNotReadAndOnlyUndeclaredReferencesFail) {
    // The internal subset is left open so that each case can add declarations before closing it
    // with "]>".
    const std::string doctype = "<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/x.dtd' [<!ENTITY e 'fine'>";
    const qftest::Ledger ledger = qftest::parse_tree(doctype + "]><r a='&e;'>&e;</r>", "ext.qfl");
    EXPECT_EQ(ledger.elements.at(0).text, "fine");
    EXPECT_EQ(ledger.elements[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"a", "fine"}}));
    // Once a document names an external subset, an undeclared entity might be declared there, and
    // an XML parser may skip it silently. The reader has to report it itself, or text would be
    // lost without notice. The cases cover each way such a reference can appear, including inside
    // the replacement text of another entity.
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
    // Builds well-formed documents that differ only in depth, so the pair 1000 and 1001 shows
    // exactly where the limit lies.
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

struct HostileCase {
    const char* what;
    std::string bytes;
    // A part of the message that must appear, so the test fails if the document is refused for
    // another reason.
    const char* cause;
};

std::string entity_bomb() {
    std::string doc = "<!DOCTYPE r [<!ENTITY a0 'lollollollollollollollollollol'>";
    // Each level names the one below ten times, so the single reference to a9 stands for 10^9
    // copies of a0, while the document itself stays under a kilobyte.
    for (int level = 1; level < 10; ++level) {
        doc += "<!ENTITY a" + std::to_string(level) + " '";
        for (int k = 0; k < 10; ++k) {
            doc += "&a" + std::to_string(level - 1) + ";";
        }
        doc += "'>";
    }
    return doc + "]><r>&a9;</r>";
}

std::string many_attributes(bool repeat_the_first) {
    // The repeated name clashes with the very first attribute and comes last. A check that
    // compared each pair would need about five billion comparisons to find it, which the time
    // limit would show.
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
    // Both files really exist and hold marked texts, so a reader that opened them would betray
    // itself by the mark in its output or message.
    spit(dir.file("secret.txt"), "SECRET");
    spit(dir.file("evil.dtd"), "<!ENTITY e 'from outside'>");
    const std::string secret = "file://" + dir.file("secret.txt");
    const std::string dtd = "file://" + dir.file("evil.dtd");
    // The wording depends on who notices the missing entity. With an external subset or a
    // parameter entity reference the reader reports it as not declared in the file. With
    // standalone='yes', or without a document type, the parser itself fails with "undefined
    // entity".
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
        // Only parsing is timed, because the larger inputs were already built with the table.
        const auto start = std::chrono::steady_clock::now();
        const std::string message = failure_of([&] { qftest::parse_tree(c.bytes, "hostile.qfl"); });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Searching backwards from position 0 can only match at the start, so the message must
        // begin with the name of the ledger.
        EXPECT_EQ(message.rfind("cannot parse ledger 'hostile.qfl': ", 0), 0u) << c.what << ": " << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << c.what << ": " << message;
        // The marked texts must not turn up in the message either, since that would mean that the
        // content had been read.
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << c.what;
        EXPECT_EQ(message.find("from outside"), std::string::npos) << c.what;
        EXPECT_LT(took.count(), 5.0) << c.what;
    }
}

TEST(LedgerReading, ManyDistinctAttributesAreKeptInOrder) {
    const qftest::Ledger ledger = qftest::parse_tree(many_attributes(false), "wide.qfl");
    ASSERT_EQ(ledger.elements.at(0).attributes.size(), 100000u);
    EXPECT_EQ(ledger.elements[0].attributes.back().first, "n99999");
    std::string expected = many_attributes(false);
    // Turns the source into the writer's form: double quotes around the values and a space before
    // the closing "/>".
    std::replace(expected.begin(), expected.end(), '\'', '"');
    expected.insert(expected.size() - 2, " ");
    // Comparing inside a plain truth check keeps a failure from printing two texts of more than a
    // megabyte.
    EXPECT_TRUE(qftest::serialise_tree(ledger) == expected);
}

// Building, writing, walking and freeing must not recurse: a million levels would overflow the stack.
TEST(LedgerReading, DocumentNestedAMillionDeepNeitherCrashesNorRecurses) {
    constexpr std::size_t depth = 1000000;
    std::string doc;
    // Each level takes 7 bytes, 3 for the start tag and 4 for the end tag, so the string is built
    // without growing again.
    doc.reserve(depth * 7 + 8);
    for (std::size_t i = 0; i < depth; ++i) {
        doc += "<a>";
    }
    doc += "x";
    for (std::size_t i = 0; i < depth; ++i) {
        doc += "</a>";
    }
    std::string failure;
    // Two outcomes pass: the tree is read completely and comes back byte for byte, or reading
    // throws the usual parse error. A crash by stack overflow could not be caught here and would
    // end the whole test program.
    try {
        qftest::Ledger ledger = qftest::parse_tree(doc, "deep.qfl");
        ASSERT_EQ(ledger.elements.size(), depth);
        EXPECT_EQ(qftest::last_element_text(ledger, "a", "deep.qfl"), "x");
        EXPECT_EQ(qftest::serialise_tree(ledger), doc);
    } catch (const std::runtime_error& e) {
        failure = e.what();  // the parser may refuse such depth; it must do so as a clean failure
    }
    EXPECT_TRUE(failure.empty() || failure.rfind("cannot parse ledger 'deep.qfl': ", 0) == 0) << failure;
}

TEST(LedgerReading, LastElementTextIsFoundAtAnyDepthInDocumentOrder) {
    const qftest::Ledger ledger = qftest::parse_tree(
        "<r><hash>1</hash><x><y><hash>2</hash></y></x><block><hash/></block><z><hash>3<q/>after</hash></z><w/></r>",
        "find.qfl");
    // The last start tag in document order wins, whatever its depth, and an element's text stops
    // at its first child: "3" is returned without the "after" that follows <q/>.
    EXPECT_EQ(qftest::last_element_text(ledger, "hash", "find.qfl"), "3");
    // The root is not one of its own descendants.
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "r", "find.qfl"); }),
              "ledger 'find.qfl' has no <r> element");
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "csv", "find.qfl"); }),
              "ledger 'find.qfl' has no <csv> element");
    // Names are compared with case, so "Hash" does not find the <hash> elements.
    EXPECT_EQ(failure_of([&] { qftest::last_element_text(ledger, "Hash", "find.qfl"); }),
              "ledger 'find.qfl' has no <Hash> element");
}

TEST(LedgerFile, ReadingAcrossChunkBoundariesGivesWhatParsingInMemoryGives) {
    TempDir dir;
    // Multi-byte characters, references and CR LF pairs fall on every kind of chunk boundary.
    std::string text;
    std::string expected;
    // A line is 25 bytes long, which shares no factor with a power of two. Boundaries of chunks
    // with such a size therefore fall on different places within the line.
    while (text.size() < 3 * (1u << 20) + 17) {
        text += "caf\xc3\xa9 \xf0\x9f\x98\x80 &amp; &#233;\r\n";
        // The expected text has the references resolved and each CR LF pair as one line feed, even
        // where a boundary splits the pair.
        expected += "caf\xc3\xa9 \xf0\x9f\x98\x80 & \xc3\xa9\n";
    }
    const std::string doc = "<Quillfen><block><csv>" + text + "</csv></block>\n</Quillfen>";
    spit(dir.file("big.qfl"), doc);
    const qftest::Ledger from_file = qftest::read_tree(dir.file("big.qfl"));
    const qftest::Ledger from_memory = qftest::parse_tree(doc, "big.qfl");
    EXPECT_EQ(qftest::serialise_tree(from_file), qftest::serialise_tree(from_memory));
    // Comparing the two trees would not reveal an error that both ways share, so the text is also
    // checked against the expected one. Element 2 is the snapshot, after the root and its block.
    EXPECT_TRUE(from_file.elements.at(2).text == expected);
}

TEST(LedgerFile, ReadingAMissingOrMalformedFileNamesIt) {
    TempDir dir;
    const std::string missing = dir.file("missing.qfl");
    // The message carries the path and the system's cause, which tells a missing file from a
    // malformed one.
    EXPECT_EQ(failure_of([&] { qftest::read_tree(missing); }),
              "cannot read ledger '" + missing + "': No such file or directory");
    spit(dir.file("empty.qfl"), "");
    EXPECT_EQ(failure_of([&] { qftest::read_tree(dir.file("empty.qfl")); }),
              "cannot parse ledger '" + dir.file("empty.qfl") + "': no element found at line 1, column 1");
    // A directory is no readable ledger. Only the start of the message is checked, as the cause
    // behind it comes from the system.
    EXPECT_NE(failure_of([&] { qftest::read_tree(dir.path); }).find("cannot read ledger '" + dir.path + "'"),
              std::string::npos);
}

TEST(LedgerFile, WriteReplacesTheFileWithTheSerialisedBytes) {
    TempDir dir;
    spit(dir.file("demo.qfl"), "old and longer than the new content, which must not linger at the end");
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    qftest::write_tree(ledger, dir.file("demo.qfl"));
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);
    // The listing shows that no temporary is left beside the ledger after a successful write.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"});
}

TEST(LedgerFile, WriteThatFailsPartWayLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    spit(dir.file("demo.qfl"), k_genesis_file);
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    // A large text first, so that part of the document reaches the temporary before the refusal.
    qftest::append_block(ledger, {std::string(3u << 20, 'x'), "c", "d", "h"});
    // The control character makes the writer refuse only when it reaches this third block, after
    // the first two were handled.
    qftest::append_block(ledger, {"bell \x07", "c", "d", "h"});
    EXPECT_EQ(failure_of([&] { qftest::write_tree(ledger, dir.file("demo.qfl")); }),
              "cannot write ledger '" + dir.file("demo.qfl") + "': a text holds U+0007, which a ledger cannot store");
    // The unfinished document must not have touched the old ledger, since a half-written one would
    // lose the whole chain.
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"});

    // Without its directory the new file cannot even be opened, which is reported as failing to
    // create, not as failing to write.
    EXPECT_NE(failure_of([&] { qftest::write_tree(empty_chain(), dir.file("no/such/dir.qfl")); })
                  .find("cannot create ledger '" + dir.file("no/such/dir.qfl") + "'"),
              std::string::npos);
}

TEST(UtcTimestamp, FormatsEveryFieldAtFixedWidthWhateverTheTimeZone) {
    struct Case {
        std::time_t moment;
        const char* text;
    };
    // One-digit days are padded with a space and years with zeros to four digits. The moments
    // before 1970 are negative: -1 is the last second of 1969.
    const std::vector<Case> cases = {
        {1735787045, "Thu Jan  2 03:04:05 2025 UTC"},
        {1763817255, "Sat Nov 22 13:14:15 2025 UTC"},
        {0, "Thu Jan  1 00:00:00 1970 UTC"},
        {951782400, "Tue Feb 29 00:00:00 2000 UTC"},
        {1767225599, "Wed Dec 31 23:59:59 2025 UTC"},
        {1750000000, "Sun Jun 15 15:06:40 2025 UTC"},
        {-1, "Wed Dec 31 23:59:59 1969 UTC"},
        {-62135596800, "Mon Jan  1 00:00:00 0001 UTC"},
    };
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string old_tz = saved != nullptr ? saved : "";
    // In this notation the sign is reversed: the second zone is 13:45 ahead of UTC and the third
    // 11:30 behind. A formatter that used local time would give another hour, minute and often
    // another day.
    for (const char* zone : {"UTC", "XYZ-13:45", "ABC+11:30"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take over the changed variable; without it the old zone could stay
        // in effect.
        tzset();
        for (const auto& c : cases) {
            // The check does not end the test on a mismatch, so the zone is still restored below
            // for the tests that follow.
            EXPECT_EQ(qf::format_utc_timestamp(c.moment), c.text) << zone;
        }
    }
    // A variable that was not set is removed again, because an empty TZ is not the same as none.
    if (saved != nullptr) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(UtcTimestamp, CurrentTimeDropsTheFractionOfASecond) {
    // The clock is read on both sides of the call, so the moment used by the call lies between the
    // two readings.
    const auto before = std::chrono::system_clock::now();
    const std::string text = qf::utc_timestamp();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(text.size(), 28u);
    // Dropping, not rounding: the text names a second no later than the moment it was taken.
    const std::string floor_before = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(before));
    const std::string floor_after = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(after));
    // Two texts are accepted because a new second may begin between the readings. Rounding up
    // would name a later second than both of them whenever all three moments lie in the second
    // half of the same one.
    EXPECT_TRUE(text == floor_before || text == floor_after) << text;
}

}  // namespace
