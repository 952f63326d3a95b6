/*
 * Pins down Base64 encoding and two decoders, a lenient one that skips stray characters and names
 * its fault, and a strict one that refuses them. Known vectors and seeded random bytes go through
 * the encoder and both decoders; a table then fixes the lenient rules, and a short list shows
 * where the strict decoder is harsher.
 */
#include "crypto/base64.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using qf::Base64Fault;

namespace {

// RFC 4648, section 10.
const std::vector<std::pair<std::string, std::string>> k_rfc_vectors = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheRfcVectors) {
    // Into one reused string, whatever it held before: longer, shorter, or the same length.
    std::string reused = "left over from a longer value";
    for (const auto& [plain, encoded] : k_rfc_vectors) {
        EXPECT_EQ(qf::encode_base64(plain), encoded) << plain;
        qf::encode_base64(plain, reused);
        EXPECT_EQ(reused, encoded) << plain;
    }
}

TEST(Base64, BothDecodersReadTheRfcVectors) {
    for (const auto& [plain, encoded] : k_rfc_vectors) {
        EXPECT_EQ(qf::decode_base64_lenient(encoded), plain) << encoded;
        EXPECT_EQ(qf::decode_base64_strict(encoded), plain) << encoded;
    }
}

TEST(Base64, EveryByteValueAndLengthSurvivesARoundTrip) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Lengths 0 to 69 meet each remainder modulo 3 many times, and so each form of padding.
    for (std::size_t length = 0; length < 70; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random());
        }
        const std::string encoded = qf::encode_base64(bytes);
        // Each started group of three bytes takes four characters: 0 bytes give 0, 1 gives (1 + 2)
        // / 3 * 4 = 4, and 4 give 8.
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(qf::decode_base64_lenient(encoded), bytes);
        EXPECT_EQ(qf::decode_base64_strict(encoded), bytes);
    }
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(qf::decode_base64_lenient(qf::encode_base64(all)), all);
}

// One input for the lenient decoder and its outcome. On a failure the bytes field is not compared.
struct LenientCase {
    const char* name;
    std::string text;
    Base64Fault fault;
    std::string bytes;  // when fault is none
};

class LenientBase64 : public testing::TestWithParam<LenientCase> {};

TEST_P(LenientBase64, DecodesOrFailsAsTheRulesSay) {
    const LenientCase& c = GetParam();
    // Starting from old content shows that a successful decode replaces the string instead of
    // appending to it.
    std::string bytes = "stale";
    EXPECT_EQ(qf::decode_base64_lenient(c.text, bytes), c.fault);
    if (c.fault == Base64Fault::none) {
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(qf::decode_base64_lenient(c.text), c.bytes);
    } else {
        // The form that returns an optional reports each fault as nullopt, without saying which.
        EXPECT_EQ(qf::decode_base64_lenient(c.text), std::nullopt);
    }
}

// In "Zm9vYg=Y=" the second group is Y, g, Y, or 24, 32, 24: the first byte is 24 * 4 + 2 = 98,
// 'b', and the second is 0 * 16 + 6 = 6. In "Zh==", 25 and 33 give 102, 'f', and the low four bits
// of 33 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LenientBase64,
    testing::Values(
        // Characters outside the alphabet are skipped wherever they stand.
        LenientCase{"LineBreaks", "Zm9v\nYmFy\r\n", Base64Fault::none, "foobar"},
        LenientCase{"SpacesAndTabs", " Zm 9v\tYm Fy ", Base64Fault::none, "foobar"},
        LenientCase{"UrlSafeAndPunctuation", "Zm-9v_Ym,Fy.!", Base64Fault::none, "foobar"},
        LenientCase{"NothingButSkippedCharacters", " -_,\n", Base64Fault::none, ""},
        // Closing a group: two '=' for two characters, one for three, skipped characters between.
        LenientCase{"PadSplitBySkippedCharacters", "Zm9vYg=\n =", Base64Fault::none, "foob"},
        LenientCase{"PaddingAndSkippedAfterClosedGroup", "Zm9vYmE= \n==,", Base64Fault::none, "fooba"},
        LenientCase{"AlphabetBetweenTwoPadsMakesAGroupOfThree", "Zm9vYg=Y=", Base64Fault::none,
                    std::string("foob\x06", 5)},
        LenientCase{"PadBeforeAnyCharacterIsSkipped", "=Zm9v", Base64Fault::none, "foo"},
        LenientCase{"PadInGroupOfOneIsSkipped", "Z=m9v", Base64Fault::none, "foo"},
        LenientCase{"PadAfterFullGroupIsSkipped", "Zm9v=", Base64Fault::none, "foo"},
        LenientCase{"LeftoverBitsDropped", "Zh==", Base64Fault::none, "f"},
        LenientCase{"LeftoverBitsOfThreeDropped", "Zm9=", Base64Fault::none, "fo"},
        // Failures.
        LenientCase{"FinalPadMissing", "Zm9vYmE", Base64Fault::incomplete_group, ""},
        LenientCase{"OnePadForTwoCharacters", "Zm9vYg=", Base64Fault::incomplete_group, ""},
        LenientCase{"GroupOfOne", "Zm9vY", Base64Fault::incomplete_group, ""},
        LenientCase{"GroupOfOnePadded", "Zm9vY===", Base64Fault::incomplete_group, ""},
        LenientCase{"SkippedPadThenUnclosedGroup", "Zm9v=Ym", Base64Fault::incomplete_group, ""},
        LenientCase{"NoBreakSpace", "Zm9v\xC2\xA0YmFy", Base64Fault::not_ascii, ""},
        LenientCase{"HighByte", "Zm9v\x80", Base64Fault::not_ascii, ""},
        LenientCase{"SecondValueAfterPadding", "Zg==Zg==", Base64Fault::data_after_padding, ""},
        LenientCase{"NoteAfterValue", "Zm8= note", Base64Fault::data_after_padding, ""}),
    qftest::case_name);

TEST(StrictBase64, AcceptsPemLinesAndRefusesAnythingLoose) {
    // Both kinds of line ending pass in one value, and white space may even stand between two
    // pads.
    EXPECT_EQ(qf::decode_base64_strict("Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(qf::decode_base64_strict("Zm9vYg= =\n"), "foob");
    // Four of these, "Zm9v!", "Zm-9v", "=Zm9v" and "Zm9v=", decode to "foo" under the lenient
    // rules, so they mark the difference between the decoders. The others break a rule that both
    // share.
    for (const char* bad : {"Zm9vYg=", "Zm9vY", "Zm9vYmE", "Zg==Zg==", "Zm9v!", "Z===", "Zm-9v", "=Zm9v", "Zm9v=",
                            "Zm9v\xC2\xA0"}) {
        EXPECT_EQ(qf::decode_base64_strict(bad), std::nullopt) << bad;
    }
}

}  // namespace
