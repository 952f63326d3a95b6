// The ledger writer: the exact bytes of a ledger file, escaping, and atomic replacement.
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
constexpr const char* k_genesis_hash = "0414748fa886636c640bb3cfea64126aa90d3bb3a3c10b67b4ba380be8a87c8f";
constexpr const char* k_cafe_hash = "62f624bbac692e8733cdd57891f4dab4499a412e20c48c3b212575063ce9041a";

// Tests compare with this text as a whole and also cut it before the closing root tag to build
// longer ledgers.
const std::string k_genesis_file = genesis_ledger();
// Gives a ledger with a root and no blocks. The root is `elements[0]`, which `text_document`
// relies on when it renames and fills it.
qftest::Ledger empty_chain() {
    qftest::Ledger ledger;
    ledger.elements.emplace_back().name = "Quillfen";
    return ledger;
}

qf::Block genesis_block() {
    // The fields are given by position: csv, comment, datetime, hash. Swapping two of them would
    // still compile, as all are strings.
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
    // The first block has no predecessor, so the word "None" takes the place of the previous hash
    // in the digest.
    EXPECT_EQ(qf::hash_block("None", "Create Your New CSV Content Here", "Quillfen Initialized", k_genesis_time),
              k_genesis_hash);
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    const std::string bytes = qftest::serialise_tree(ledger);
    EXPECT_EQ(bytes, k_genesis_file);
    // The four texts take 32 + 20 + 28 + 64 = 144 bytes and the tags 100, which leaves no room for
    // an XML declaration or a final line end.
    EXPECT_EQ(bytes.size(), 244u);
}

TEST(LedgerFile, SecondBlockWithAccentedSnapshotIsTheKnownBytes) {
    const std::string snapshot = "id,name\n1,caf\xc3\xa9\n";
    const std::string time = "Thu Jan  2 03:05:00 2025 UTC";
    // The first argument is the hash of the block before, which is what links the two blocks: a
    // change in the genesis block would change this digest too.
    const std::string digest = qf::hash_block(k_genesis_hash, snapshot, "Quillfen Updated", time);
    EXPECT_EQ(digest, k_cafe_hash);

    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    qftest::append_block(ledger, {snapshot, "Quillfen Updated", time, digest});
    const std::string bytes = qftest::serialise_tree(ledger);
    // The closing `</Quillfen>` is 11 bytes long, so the first 244 - 11 = 233 bytes of the genesis
    // file must stand unchanged, with the second block following directly.
    EXPECT_EQ(bytes, k_genesis_file.substr(0, k_genesis_file.size() - 11) +
                         "<block><csv>id,name\n1,caf&#233;\n</csv><comment>Quillfen Updated</comment>"
                         "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime><hash>" +
                         k_cafe_hash + "</hash></block></Quillfen>");
    // The second block adds 451 - 244 = 207 bytes. Its accented letter is two bytes in the
    // snapshot but six in the file, as `&#233;`.
    EXPECT_EQ(bytes.size(), 451u);

    // The digest is over the characters, not over the reference that stands in the file.
    const qftest::Ledger back = qftest::parse_tree(bytes, "two.qfl");
    EXPECT_EQ(qftest::last_element_text(back, "csv", "two.qfl"), snapshot);
}

// One text is tried in both places because the rules differ between them, and each form must read
// back as the same `text`.
struct EscapeCase {
    std::string text;
    std::string as_text;       // the element <r> holding it as text
    std::string as_attribute;  // the element <r> holding it as the value of attribute a
};

TEST(LedgerEscaping, TextsAndAttributeValuesAreWrittenEscapedAndReadBackUnchanged) {
    // Markup, CR and characters beyond ASCII become references in both places. Attribute values
    // also need them for the double quote, which would end the value, and for tab and LF, which an
    // XML parser would turn into spaces. A raw CR would be read as LF. The apostrophe can stay,
    // since values are written in double quotes.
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

        // The root's text is left empty here, so the attribute alone accounts for the difference
        // in the output.
        qftest::Ledger attribute = text_document("");
        attribute.elements[0].attributes = {{"a", c.text}};
        const std::string as_attribute = qftest::serialise_tree(attribute);
        EXPECT_EQ(as_attribute, c.as_attribute);
        const qftest::Ledger back = qftest::parse_tree(as_attribute, "a.qfl");
        // This has to stop the test on failure, because the next line indexes the first attribute
        // without a check.
        ASSERT_EQ(back.elements.at(0).attributes.size(), 1u);
        EXPECT_EQ(back.elements[0].attributes[0].second, c.text) << c.as_attribute;
    }
}

// Texts are scanned many bytes at a time: each kind of byte must be seen at every place in and
// across those steps, and only there.
TEST(LedgerEscaping, EachByteToEscapeIsFoundWhereverItStands) {
    // An empty second entry means that the text must be refused, not that it is written as
    // nothing.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"&", "&amp;"}, {"<", "&lt;"},     {">", "&gt;"},         {"\r", "&#13;"},         {"\t", "\t"},
        {"\n", "\n"},   {"\x7f", "\x7f"}, {"\"", "\""},          {"\xc3\xa9", "&#233;"}, {"\xf0\x9f\x98\x80", "&#128512;"},
        {" ", " "},     {"~", "~"},       {"\x1f", ""},          {"\x01", ""},
    };
    const std::string filler(48, 'x');
    for (const auto& [piece, escaped] : pieces) {
        // The piece moves through 41 positions. The filler is 48 bytes long, so at least 8 plain
        // bytes still follow the piece at the last position.
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string text = filler.substr(0, at) + piece + filler.substr(at);
            if (escaped.empty()) {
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
        // Every third line gets an ampersand and every seventh an accented letter, both together
        // at multiples of 21, so plain runs of varying length stand between the escapes.
        text += "plain run " + std::to_string(i) + (i % 3 == 0 ? " & " : "") + (i % 7 == 0 ? "\xc3\xa9" : "") + "\n";
    }
    const std::string bytes = qftest::serialise_tree(text_document(text));
    // Characters past U+007F are written as numeric references, so the output must be pure ASCII.
    // The assertion stops at the first byte that is not, instead of reporting each one.
    for (const char c : bytes) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    }
    EXPECT_EQ(qftest::parse_tree(bytes, "long.qfl").elements.at(0).text, text);
}

TEST(LedgerEscaping, TextsNoLedgerFileCanCarryAreRefused) {
    // The NUL is built with a count because a literal would end at it. The literal after it is
    // split so that the `b` is not read as another digit of the hex escape.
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
        // The message must name the character or say that the text is not UTF-8, so an unrelated
        // failure does not pass for the refusal.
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

TEST(LedgerFile, WriteReplacesTheFileWithTheSerialisedBytes) {
    TempDir dir;
    spit(dir.file("demo.qfl"), "old and longer than the new content, which must not linger at the end");
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    // The new file is 244 bytes long, so a write that did not replace the whole old content would
    // show up in the comparison.
    qftest::write_tree(ledger, dir.file("demo.qfl"));
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"});
}

TEST(LedgerFile, WriteThatFailsPartWayLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    spit(dir.file("demo.qfl"), k_genesis_file);
    qftest::Ledger ledger = empty_chain();
    qftest::append_block(ledger, genesis_block());
    // A large text first, so that part of the document reaches the temporary before the refusal.
    qftest::append_block(ledger, {std::string(3u << 20, 'x'), "c", "d", "h"});
    // The control character comes after a block with 3 << 20 = 3,145,728 bytes of csv, so the
    // refusal happens when writing is already under way.
    qftest::append_block(ledger, {"bell \x07", "c", "d", "h"});
    EXPECT_EQ(failure_of([&] { qftest::write_tree(ledger, dir.file("demo.qfl")); }),
              "cannot write ledger '" + dir.file("demo.qfl") + "': a text holds U+0007, which a ledger cannot store");
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"demo.qfl"});

    // Here the directory itself is missing, so the failure comes from creating the file and must
    // carry a different message from a refusal of content.
    EXPECT_NE(failure_of([&] { qftest::write_tree(empty_chain(), dir.file("no/such/dir.qfl")); })
                  .find("cannot create ledger '" + dir.file("no/such/dir.qfl") + "'"),
              std::string::npos);
}

// A block whose csv text comes in pieces is written as the whole text would be: `<csv />` when
// empty, escaped text otherwise, with a text past the writer's 1 MiB chunk cut only between characters.
TEST(LedgerFile, StreamedBlockIsWrittenAsTheWholeBlock) {
    // The escaping a reader undoes: markup, CR and every character past U+007F as a reference.
    const auto escaped = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the
            // mask 0xFF >> 3 = 0x1F, which leaves 3; the next byte gives 3 * 64 + 41 = 233,
            // written as `&#233;`.
            char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            i += length;
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '\r' ? "&#13;"
                 : cp >= 0x80 ? "&#" + std::to_string(cp) + ";" : std::string(1, static_cast<char>(c));
        }
        return out;
    };
    std::string wide = "a";
    // The bound is 3 << 19 = 1,572,864 bytes, one and a half MiB, so the text passes the chunk
    // size once. Each step adds 7 bytes made of characters one, two and three bytes long.
    while (wide.size() < (3u << 19)) {
        wide += "\xc3\xa9,\xe2\x82\xac\n";  // é and €: some cut of 1 MiB lands inside one
    }
    const std::vector<std::string> texts = {"", "id,name\n1,caf\xc3\xa9\r\n", "x&y<z>", wide};
    for (const std::string& csv : texts) {
        // A piece size of 0 hands over the whole text at once, 5 gives many small pieces, and
        // 700000 splits the wide text into three.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{5}, std::size_t{700000}}) {
            SCOPED_TRACE("csv of " + std::to_string(csv.size()) + " bytes in pieces of " + std::to_string(piece));
            qf::LedgerWriter writer;
            writer.start_element("Quillfen", {});
            // The root is ended before the block begins, yet the block must come out inside it:
            // the writer has to hold back `</Quillfen>` until `finish`.
            writer.end_element();
            writer.begin_block();
            // For an empty csv the loop does not run and `add_block_csv` is not called at all,
            // which is the case that must give `<csv />`.
            for (std::size_t at = 0; at < csv.size();) {
                std::size_t end = piece == 0 ? csv.size() : std::min(csv.size(), at + piece);
                // Bytes of the form 10xxxxxx continue a character, so the end moves forward to the
                // next character start. In the wide text a first cut at 5 falls inside the euro
                // sign, at bytes 4 to 6, and moves to 7.
                while (end < csv.size() && (static_cast<unsigned char>(csv[end]) & 0xC0) == 0x80) {
                    ++end;
                }
                writer.add_block_csv(std::string_view(csv).substr(at, end - at));
                at = end;
            }
            writer.end_block("c", "d", "h");
            writer.finish();
            const std::string field = csv.empty() ? "<csv />" : "<csv>" + escaped(csv) + "</csv>";
            // The bytes are taken only after `finish`, so they include the closing tag of the
            // root.
            EXPECT_EQ(writer.take_bytes(), "<Quillfen><block>" + field +
                                               "<comment>c</comment><datetime>d</datetime><hash>h</hash></block>"
                                               "</Quillfen>");
        }
    }
}

}  // namespace
