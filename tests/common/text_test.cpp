/*
 * Checks the text helpers of qf on small strings: finding invalid UTF-8, decoding and naming code
 * points, turning line ends into line feeds, and converting a byte offset to a line and column.
 * Validation runs from a table of named cases; the others are plain tests.
 */
#include "common/text.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// first_invalid is the index where the bad sequence begins, not of the byte that spoils it: in
// "ab\xF4\x90\x80\x80" the 0x90 breaks the limit, yet 2 is expected, the place of 0xF4.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::size_t first_invalid;
};

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, FindsTheFirstInvalidByte) {
    EXPECT_EQ(qf::find_invalid_utf8(GetParam().bytes), GetParam().first_invalid);
}

// For valid text the search returns npos, like a find that met nothing.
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
    // NUL is built by count, since a string made from the literal "\0" would be empty.
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'\0', std::string(1, '\0')}, {U'A', "A"}, {U'\u00E9', "\xC3\xA9"}, {U'\u20AC', "\xE2\x82\xAC"},
        {U'\U0001F600', "\xF0\x9F\x98\x80"}, {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"}};
    for (const auto& [cp, bytes] : cases) {
        // next_code_point moves pos past the sequence it read, so after one call pos equals the
        // length of the sequence.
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
    // Read from the left this is CR, CR LF, LF, CR: four line ends, so four line feeds. Taking the
    // pair as two would give five.
    EXPECT_EQ(qf::normalise_line_ends("\r\r\n\n\r"), "\n\n\n\n");
    EXPECT_EQ(qf::normalise_line_ends("\n\r"), "\n\n");
    EXPECT_EQ(qf::normalise_line_ends(""), "");
}

TEST(Position, CountsLinesAndCharacters) {
    const std::string text = "ab\ncaf\xC3\xA9x";
    // The offset is that of the final x. On its line it is the sixth byte but the fifth character,
    // as the accented letter takes two bytes; lines and columns both count from 1.
    const auto where = qf::position_of(text, text.size() - 1);
    EXPECT_EQ(where.line, 2u);
    EXPECT_EQ(where.column, 5u);
}

}  // namespace
