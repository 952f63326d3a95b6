/*
 * Checks the scanning functions of qf against plain loops that read one byte at a time. scan_texts
 * builds the inputs, the test computes the expected answers for each text from up to three
 * starting offsets, and then asks scan_ascii and find_markup_or_control for the same.
 * count_line_feeds takes no offset and is compared once per text.
 */
#include "common/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Texts that put each kind of byte at every place in and around the vector blocks (16 and 64 bytes),
// and runs longer than the per-lane counters hold (63 rounds of 64 bytes).
std::vector<std::string> scan_texts() {
    // Includes bytes that must not stop a search for markup, such as the quote, the tab and 0x7F,
    // beside those that must.
    const std::string pieces[] = {"\n", "\r", "\r\n", "\t", "&", "<", ">", "\"", "\x01", "\x1F", "\x7F", "\x80", "\xC3\xA9", "\xFF"};
    // 64 * 63 * 2 + 17 is 8081 line feeds: two full runs of 63 rounds and a tail of 17. In the
    // texts of 4100 letters the stopping byte comes after 64 whole blocks, 4 bytes into the next.
    std::vector<std::string> texts = {"", std::string(5000, '\n'), std::string(64 * 63 * 2 + 17, '\n'),
                                      std::string(4100, 'a') + "\xC3\xA9", std::string(4100, 'a') + "<"};
    for (const std::string& piece : pieces) {
        // The piece moves through offsets 0 to 69, so it crosses the ends of the 16-byte blocks
        // and of the first 64-byte block. After it come letters for even offsets and line feeds
        // for odd ones.
        for (std::size_t at = 0; at < 70; ++at) {
            std::string text(at, 'a');
            text += piece;
            text += std::string(70 - at, at % 2 == 0 ? 'b' : '\n');
            texts.push_back(text);
        }
    }
    // The seed is fixed and the generator is defined by the standard, so a failing text comes up
    // again on the next run.
    std::mt19937 random(20261216);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const std::size_t parts = random() % 30;
        for (std::size_t i = 0; i < parts; ++i) {
            text += random() % 4 == 0 ? pieces[random() % std::size(pieces)] : std::string(random() % 40, 'x');
            text += std::string(random() % 3, '\n');
        }
        texts.push_back(text);
    }
    return texts;
}

// A carriage return counts as a control here, while tab, line feed and 0x7F do not. The parameter
// is unsigned because a plain char may be negative from 0x80 up.
bool is_markup_or_control(unsigned char c) {
    return c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n') || c == '&' || c == '<' || c == '>';
}

TEST(Scan, EachEntryAgreesWithAByteAtATimeReading) {
    for (const std::string& text : scan_texts()) {
        SCOPED_TRACE(::testing::PrintToString(text));
        for (const std::size_t from : {std::size_t{0}, std::size_t{3}, text.size() / 2}) {
            // Offset 3 lies past the end of the shortest texts.
            if (from > text.size()) {
                continue;
            }
            // The reference reading: for "a\nb" from 0 it ends with high 3, one line feed and
            // line_start 2, the index just after the last line feed.
            std::size_t high = from;
            std::size_t line_feeds = 0;
            std::size_t line_start = 0;
            bool carriage_return = false;
            for (; high < text.size() && static_cast<unsigned char>(text[high]) < 0x80; ++high) {
                line_feeds += text[high] == '\n' ? 1 : 0;
                line_start = text[high] == '\n' ? high + 1 : line_start;
                carriage_return = carriage_return || text[high] == '\r';
            }
            const qf::ByteScan ascii = qf::scan_ascii(text, from);
            EXPECT_EQ(ascii.stop, high) << from;
            EXPECT_EQ(ascii.line_feeds, line_feeds) << from;
            // Without a line feed in the range, line_start is left unchecked.
            if (line_feeds != 0) {
                EXPECT_EQ(ascii.line_start, line_start) << from;
            }
            EXPECT_EQ(ascii.carriage_return, carriage_return) << from;

            std::size_t markup = from;
            while (markup < text.size() && !is_markup_or_control(static_cast<unsigned char>(text[markup]))) {
                ++markup;
            }
            EXPECT_EQ(qf::find_markup_or_control(text, from), markup) << from;
        }
        EXPECT_EQ(qf::count_line_feeds(text), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    }
}

}  // namespace
