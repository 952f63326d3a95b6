// The hash chain: the block digest and the timestamp text.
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

struct HashCase {
    const char* what;
    std::vector<std::string> texts;  // previous, csv, comment, datetime
    const char* digest;
};

TEST(HashBlock, DigestOfTheJoinedUtf8Texts) {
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

TEST(UtcTimestamp, FormatsEveryFieldAtFixedWidthWhateverTheTimeZone) {
    struct Case {
        std::time_t moment;
        const char* text;
    };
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
    const std::string old_tz = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC", "XYZ-13:45", "ABC+11:30"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto& c : cases) {
            EXPECT_EQ(qf::format_utc_timestamp(c.moment), c.text) << zone;
        }
    }
    if (saved != nullptr) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(UtcTimestamp, CurrentTimeDropsTheFractionOfASecond) {
    const auto before = std::chrono::system_clock::now();
    const std::string text = qf::utc_timestamp();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(text.size(), 28u);
    // Dropping, not rounding: the text names a second no later than the moment it was taken.
    const std::string floor_before = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(before));
    const std::string floor_after = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(after));
    EXPECT_TRUE(text == floor_before || text == floor_after) << text;
}

}  // namespace
