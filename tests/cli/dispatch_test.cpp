/*
 * Pins the exact text of two diagnostics that the command line prints about a ledger, one for a
 * block whose digest is in doubt and one for an element that the chain does not cover. A table
 * feeds the first function one block at a time and compares the whole line, prefix and punctuation
 * included. The second is called directly for its two wordings. No ledger is read and no program
 * is run, so a failure here points to the formatting alone.
 */
#include "cli/dispatch.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using qftest::PrintTo;

// The first twelve characters, 62f624bbac69 here and 0414748fa886 below, are what a line may show
// of a digest.
const std::string k_stored = "62f624bbac69a59e1a8f3a3aa1f0fae2c0f8b8e1d4b6a1c3e0f2a4b6c8d0e2f4";
const std::string k_recomputed = "0414748fa886f00e6f0d2c4b3a29181706f5e4d3c2b1a0f9e8d7c6b5a4938271";

struct BadBlockCase {
    const char* name;
    qf::BadBlock block;
    std::string line;
};


class DescribeBadBlock : public ::testing::TestWithParam<BadBlockCase> {};

TEST_P(DescribeBadBlock, GivesOneLine) { EXPECT_EQ(qf::describe_bad_block(GetParam().block), GetParam().line); }

// An empty last field gives the line with two digests; a non-empty one selects a sentence about
// the separator, even when the digests are equal. The cut is made at twelve bytes but backs up to
// a whole character: eleven letters and a two-byte letter would end at byte thirteen, so eleven
// letters are shown. Some input literals are split in two because a hex escape takes in every hex
// digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeBadBlock,
    ::testing::Values(
        BadBlockCase{"digests_cut_to_twelve",
                     {3, "Thu Jan  2 03:05:00 2025 UTC", k_stored, k_recomputed, ""},
                     "quillfen: block 3 (Thu Jan  2 03:05:00 2025 UTC): stored digest 62f624bbac69..., "
                     "recomputed 0414748fa886..."},
        BadBlockCase{"short_digest_shown_whole",
                     {1, "d", "abc", k_recomputed, ""},
                     "quillfen: block 1 (d): stored digest abc, recomputed 0414748fa886..."},
        BadBlockCase{"empty_digest_named",
                     {2, "", "", k_recomputed, ""},
                     "quillfen: block 2 (): stored digest (empty), recomputed 0414748fa886..."},
        BadBlockCase{"control_characters_escaped",
                     {4, "Thu\nJan\x1b[2J", "ab\r\x7f", k_recomputed, ""},
                     "quillfen: block 4 (Thu\\x0aJan\\x1b[2J): stored digest ab\\x0d\\x7f, recomputed 0414748fa886..."},
        BadBlockCase{"c1_controls_and_bidi_overrides_escaped",
                     {6, "\xC2\x9B" "2J\xE2\x80\xAE" "caf\xC3\xA9\xD8\x9C\xE2\x81\xA6\xE2\x80\x8F\xFF", "ab", "cd", ""},
                     "quillfen: block 6 (\\u009b2J\\u202ecaf\xC3\xA9\\u061c\\u2066\\u200f\\xff): stored digest ab, "
                     "recomputed cd"},
        BadBlockCase{"utf8_not_split_at_the_cut",
                     {5, "d", "aaaaaaaaaaa\xC3\xA9zzz", k_recomputed, ""},
                     "quillfen: block 5 (d): stored digest aaaaaaaaaaa..., recomputed 0414748fa886..."},
        BadBlockCase{"separator_in_a_text_named_whatever_the_digests",
                     {2, "d | x", k_recomputed, k_recomputed, "datetime"},
                     "quillfen: block 2 (d | x): its datetime holds \" | \", so its digest does not bind its texts"},
        BadBlockCase{"comment_beginning_with_the_separators_end",
                     {3, "d", k_recomputed, k_recomputed, "comment start"},
                     "quillfen: block 3 (d): its comment begins with \"| \", so its digest does not bind its texts"},
        BadBlockCase{"datetime_beginning_with_the_separators_end",
                     {4, "| d", k_stored, k_recomputed, "datetime start"},
                     "quillfen: block 4 (| d): its datetime begins with \"| \", so its digest does not bind its texts"}),
    qftest::case_name);

// The consequence at the end of the line depends on the element's name: extract reads the last
// csv, update the last hash.
TEST(DescribeUncovered, NamesTheElementAndWhatWouldTakeIt) {
    EXPECT_EQ(qf::describe_uncovered({"csv", "/Quillfen/csv[1]"}),
              "quillfen: the last <csv> element, /Quillfen/csv[1], is not the csv of the last block, which the chain "
              "covers: extract would write its text");
    EXPECT_EQ(qf::describe_uncovered({"hash", "/Quillfen/x[1]/hash[1]"}),
              "quillfen: the last <hash> element, /Quillfen/x[1]/hash[1], is not the hash of the last block, which "
              "the chain covers: update would chain onto its text");
}

}  // namespace
