/*
 * Checks the HTML report at two levels: the escaping of single texts, and whole pages collected
 * from the pieces that the writer hands to a sink. A table of texts gives the expected form both
 * as content and as an attribute value. The page tests build a list of blocks, of which block 2 is
 * bad, write head, changes and tail in that order, and then search the joined page or measure the
 * pieces. Hostile texts go in as comments and key lines, so that markup reaching the page
 * unescaped would be found.
 */
#include "formats/html_report.hpp"

#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qftest::PrintTo;

struct EscapeCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    std::string text;
    std::string html;       // as text
    std::string attribute;  // in a quoted attribute value
};

class HtmlEscapeCases : public testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlEscapeCases, EscapesMarkupAndShowsControls) {
    const EscapeCase& c = GetParam();
    std::string html;
    // The function appends to its target, so each form starts from an empty string of its own.
    qf::append_html_escaped(html, c.text);
    EXPECT_EQ(html, c.html);
    std::string attribute;
    // With true the text is meant for an attribute value, where an element cannot stand: a control
    // then shows as bare U+202E instead of inside a span.
    qf::append_html_escaped(attribute, c.text, true);
    EXPECT_EQ(attribute, c.attribute);
}

// Tab and line feed pass unchanged, but a carriage return is shown as U+000D. The "controls" text
// needs its length of 7 because of the NUL inside it. Invalid UTF-8 is replaced byte by byte: FF,
// E2 and 80 give three U+FFFD, although E2 80 could begin one character.
INSTANTIATE_TEST_SUITE_P(
    Table, HtmlEscapeCases,
    testing::Values(
        EscapeCase{"plain", "Ada, 42", "Ada, 42", "Ada, 42"},
        EscapeCase{"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
                   "&lt;script&gt;alert(1)&lt;/script&gt;"},
        EscapeCase{"quotes_and_ampersand", "a\"b'c&d", "a&quot;b&#39;c&amp;d", "a&quot;b&#39;c&amp;d"},
        EscapeCase{"bidi_override", "x\xE2\x80\xAEy", "x<span class=\"ctl\">U+202E</span>y", "xU+202Ey"},
        EscapeCase{"bidi_isolates_and_marks", "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xD8\x9C",
                   "<span class=\"ctl\">U+2066</span><span class=\"ctl\">U+2069</span>"
                   "<span class=\"ctl\">U+200E</span><span class=\"ctl\">U+061C</span>",
                   "U+2066U+2069U+200EU+061C"},
        EscapeCase{"controls", std::string("a\0b\x1b\x7f\xC2\x85", 7),
                   "a<span class=\"ctl\">U+0000</span>b<span class=\"ctl\">U+001B</span>"
                   "<span class=\"ctl\">U+007F</span><span class=\"ctl\">U+0085</span>",
                   "aU+0000bU+001BU+007FU+0085"},
        EscapeCase{"tab_and_line_feed_kept", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
        EscapeCase{"carriage_return_shown", "a\r\n", "a<span class=\"ctl\">U+000D</span>\n", "aU+000D\n"},
        EscapeCase{"other_unicode_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xD7\x90",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xD7\x90",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xD7\x90"},
        EscapeCase{"invalid_utf8_replaced", "a\xFF\xE2\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz",
                   "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}),
    qftest::case_name);

std::vector<qf::ReportBlock> blocks_of(std::size_t n, const std::string& comment) {
    std::vector<qf::ReportBlock> blocks;
    for (std::size_t i = 1; i <= n; ++i) {
        // Block i holds i records, and block 2 is the bad one, so a list of one block has none
        // that is bad.
        blocks.push_back({i, "2025-01-02T03:04:05Z", comment, i, std::string(64, 'f'), i == 2});
    }
    return blocks;
}

// Writes a report of `blocks` with `changes` added records of one long cell each in block 2.
std::vector<std::string> pieces_of(std::size_t blocks, std::size_t changes, const std::string& comment = "c") {
    std::vector<std::string> pieces;
    // Each piece is copied into a string of its own, which keeps the borders between pieces for
    // the test that measures them.
    const qf::HtmlSink out = [&](std::string_view piece) { pieces.emplace_back(piece); };
    const std::vector<qf::ReportBlock> list = blocks_of(blocks, comment);
    qf::write_report_head(out, "t.qfl", {{{2, "bad <digest>"}}, "none", {}, 1}, list);
    // The changes belong to the second block, so a caller must ask for at least two blocks.
    qf::write_changes_head(out, list[1], {changes, 0, 0}, {"id"});
    const std::string cell(1000, 'x');
    for (std::size_t i = 0; i < changes; ++i) {
        // Rows start at 2 because row 1 is the header; row 0 on the older side marks an added
        // record.
        qf::write_record_change(out, {qf::ReportChange::Kind::added, 0, i + 2, {}, {{cell}}});
    }
    qf::write_changes_tail(out);
    qf::write_report_tail(out);
    return pieces;
}

std::string page_of(const std::vector<std::string>& pieces) {
    std::string page;
    for (const std::string& p : pieces) {
        page += p;
    }
    return page;
}

// The "Encryption key" row: each key line in its own element, escaped; "none" without any.
TEST(HtmlReport, KeyRowShowsEachKeyLineEscapedOrNone) {
    // Each case pairs the key lines with the exact inner HTML of the row. An empty list gives the
    // bare word without a div around it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "none"},
        {{"cells: 4096-bit RSA; no <b>.qfp to name the key"}, "<div>cells: 4096-bit RSA; no &lt;b&gt;.qfp to name the key</div>"},
        {{"cells: x", "checkpoint: \xE2\x80\xAE\""}, "<div>cells: x</div><div>checkpoint: <span class=\"ctl\">U+202E</span>&quot;</div>"},
    };
    for (const auto& [keys, row] : cases) {
        std::string page;
        qf::ReportVerification verification;
        verification.checkpoint = "none";
        verification.key_ids = keys;
        qf::write_report_head([&](std::string_view piece) { page += piece; }, "t.qfl", verification, blocks_of(1, "c"));
        const std::string open = "<td id=\"key-id\">";
        const std::size_t from = page.find(open) + open.size();
        // The cell is cut out from behind its opening tag up to the next closing one, so the
        // comparison also catches anything extra in the row.
        EXPECT_EQ(page.substr(from, page.find("</td>", from) - from), row);
    }
}

TEST(HtmlReport, IsOneSelfContainedPageWithoutScript) {
    const std::string page = page_of(pieces_of(3, 2, "<script>alert(1)</script><style>x</style>\xE2\x80\xAE"));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_TRUE(page.ends_with("</html>\n"));
    // The page has to work without loading anything, so these fragments must be absent everywhere:
    // "://" catches an absolute address in whatever place it stands. The search for "<style>x"
    // includes the x to hit the style from the comment and not a style element of the page itself.
    for (const char* banned : {"<script", "<style>x", "://", "src=", "href", "url(", "@import", "\xE2\x80\xAE"}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
    // These searches show that the page still has its content: the chart, the marked row of block
    // 2, its escaped cause and the comment as visible text.
    EXPECT_NE(page.find("<svg id=\"chart\""), std::string::npos);
    EXPECT_NE(page.find("<tr id=\"block-2\" class=\"bad\">"), std::string::npos);
    EXPECT_NE(page.find("block 2: bad &lt;digest&gt;"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&lt;style&gt;x"), std::string::npos);
}

TEST(HtmlReport, StreamsPiecesThatGrowWithTheChangesShown) {
    // No piece holds the changes; the page grows with them by little more than their text.
    const std::vector<std::string> few = pieces_of(2000, 10);
    const std::vector<std::string> many = pieces_of(2000, 1010);
    std::size_t largest = 0;
    for (const std::string& p : many) {
        largest = std::max(largest, p.size());
    }
    // The cells alone come to 1,010,000 bytes, so a writer that gathered all changes into one
    // piece would exceed this limit.
    EXPECT_LT(largest, std::size_t{200000});
    // Both pages have the same 2000 blocks, so the difference comes from the 1000 further records.
    // Each holds 1000 characters, which gives the lower bound; the upper one leaves 100 bytes of
    // markup for each.
    const std::size_t growth = page_of(many).size() - page_of(few).size();
    EXPECT_GE(growth, std::size_t{1000} * 1000);
    EXPECT_LT(growth, std::size_t{1000} * 1100);
}

}  // namespace
