#include "common/text.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::size_t first_invalid;
};

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, FindsTheFirstInvalidByte) {
    EXPECT_EQ(qf::find_invalid_utf8(GetParam().bytes), GetParam().first_invalid);
}

constexpr auto ok = std::string_view::npos;
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validation,
    ::testing::Values(Utf8Case{"empty", "", ok}, Utf8Case{"ascii_long", std::string(100, 'a'), ok},
                      Utf8Case{"two_byte", "caf\xC3\xA9", ok}, Utf8Case{"four_byte", "\xF0\x9F\x98\x80", ok},
                      Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF", ok},
                      Utf8Case{"above_max", "ab\xF4\x90\x80\x80", 2}, Utf8Case{"overlong_slash", "\xC0\xAF", 0},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", 0}, Utf8Case{"surrogate", "xx\xED\xA0\x80", 2},
                      Utf8Case{"lone_continuation", "abcdefghij\x80", 10},
                      Utf8Case{"truncated_at_end", "abc\xE2\x82", 3}, Utf8Case{"bad_lead_ff", "\xFF", 0}),
    qftest::case_name);

TEST(Utf8, DecodesEachLengthOfSequence) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'\0', std::string(1, '\0')}, {U'A', "A"}, {U'\u00E9', "\xC3\xA9"}, {U'\u20AC', "\xE2\x82\xAC"},
        {U'\U0001F600', "\xF0\x9F\x98\x80"}, {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"}};
    for (const auto& [cp, bytes] : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(qf::next_code_point(bytes, pos), cp);
        EXPECT_EQ(pos, bytes.size());
    }
}

TEST(CodePointName, PadsToFourHexDigitsInCapitals) {
    EXPECT_EQ(qf::code_point_name(0x7), "U+0007");
    EXPECT_EQ(qf::code_point_name(0xFFFE), "U+FFFE");
    EXPECT_EQ(qf::code_point_name(0x1F600), "U+1F600");
}

TEST(LineEnds, CrLfAndLoneCrBecomeLf) {
    EXPECT_EQ(qf::normalise_line_ends("a\r\nb\rc\nd"), "a\nb\nc\nd");
    EXPECT_EQ(qf::normalise_line_ends("\r\r\n\n\r"), "\n\n\n\n");
    EXPECT_EQ(qf::normalise_line_ends("\n\r"), "\n\n");
    EXPECT_EQ(qf::normalise_line_ends(""), "");
}

TEST(Position, CountsLinesAndCharacters) {
    const std::string text = "ab\ncaf\xC3\xA9x";
    const auto where = qf::position_of(text, text.size() - 1);
    EXPECT_EQ(where.line, 2u);
    EXPECT_EQ(where.column, 5u);
}

// scan_utf8 must give what find_invalid_utf8 and position_of give apart, and its vector path what its
// byte path gives, wherever in a sixteen-byte block a fault, a line end or a long character falls.
TEST(Utf8Scan, AgreesWithTheByteScanAndWithTheSeparateChecks) {
    const std::vector<std::string> good = {"a", "b", "\n", "\r", "\r\n", "\t", "\x7F", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    const std::vector<std::string> bad = {"\xFF",         "\x80",             "\xC0\xAF", "\xE0\x80\xAF",
                                          "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
    std::mt19937 random(20261215);
    std::vector<std::string> texts = {"", std::string(64, 'a'), std::string(5000, '\n'), std::string(33, '\r')};
    for (int round = 0; round < 3000; ++round) {
        // Mostly ASCII, as a ledger is, so that runs fill whole blocks between the other pieces;
        // every tenth text has lines of ASCII over thousands of bytes, past the counters' limits.
        std::string text(random() % 20, 'x');
        const std::size_t parts = random() % 40;
        for (std::size_t i = 0; i < parts; ++i) {
            text += random() % 3 == 0 ? good[random() % good.size()] : std::string(random() % 24, 'y');
        }
        for (int line = 0; round % 10 == 0 && line < 200; ++line) {
            text += std::string(random() % 90, 'z') + (random() % 50 == 0 ? "\r\n" : "\n");
        }
        if (round % 10 == 0) {
            text.insert(random() % (text.size() + 1), good[random() % good.size()]);
        }
        if (round % 2 == 0) {
            text.insert(random() % (text.size() + 1), bad[random() % bad.size()]);
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const qf::Utf8Scan fast = qf::scan_utf8(text);
        const qf::Utf8Scan slow = qf::scan_utf8_bytewise(text);
        EXPECT_EQ(fast.invalid, slow.invalid);
        EXPECT_EQ(fast.lines, slow.lines);
        EXPECT_EQ(fast.column, slow.column);
        EXPECT_EQ(fast.carriage_return, slow.carriage_return);

        EXPECT_EQ(fast.invalid, qf::find_invalid_utf8(text));
        const std::size_t end = fast.invalid == std::string_view::npos ? text.size() : fast.invalid;
        const qf::TextPosition where = qf::position_of(text, end);
        EXPECT_EQ(fast.lines + 1, where.line);
        EXPECT_EQ(fast.column + 1, where.column);
        EXPECT_EQ(fast.carriage_return, text.substr(0, end).find('\r') != std::string::npos);
    }
}

TEST(LineEnds, InPlaceGivesWhatTheCopyGives) {
    for (const std::string text : {"", "abc", "\r", "\r\n", "\n\r", "a\r\nb\rc\nd", "\r\r\n\n\r", "x\r\r\r\ny\r",
                                   "caf\xC3\xA9\r\nna\xC3\xAFve\r"}) {
        std::string in_place = text;
        in_place.resize(qf::normalise_line_ends_in_place(in_place.data(), in_place.size()));
        EXPECT_EQ(in_place, qf::normalise_line_ends(text)) << ::testing::PrintToString(text);
    }
}

}  // namespace
