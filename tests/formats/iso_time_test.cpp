/*
 * Checks the conversion of the ledger's fixed-width UTC time text to ISO 8601, first on known
 * texts and on the output of the ledger's own formatter, then on near misses that must give no
 * value.
 */
#include "formats/iso_time.hpp"

#include "formats/chain.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Iso8601Utc, ConvertsTheLedgersTimeText) {
    EXPECT_EQ(qf::iso8601_utc("Thu Jan  2 03:04:05 2025 UTC"), "2025-01-02T03:04:05Z");
    EXPECT_EQ(qf::iso8601_utc("Tue Dec 15 09:40:56 2026 UTC"), "2026-12-15T09:40:56Z");
    // Whatever format_utc_timestamp writes with a four-digit year comes back as the same moment.
    for (const std::time_t moment : {std::time_t{0}, std::time_t{951782400}, std::time_t{1735787045},
                                     std::time_t{4102444799}, std::time_t{253402300799}}) {
        // The C library formats the same moment independently. The moments include a leap day, 29
        // February 2000, and the last second of the year 9999.
        std::tm t{};
        gmtime_r(&moment, &t);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &t);
        EXPECT_EQ(qf::iso8601_utc(qf::format_utc_timestamp(moment)), std::string(expected)) << moment;
    }
}

TEST(Iso8601Utc, RefusesOtherTexts) {
    // Almost every text differs from a valid one in one respect. The one with "3:04:05" keeps the
    // full 28 characters, so a length check alone would let it through.
    const std::vector<std::string> others = {
        "",
        "Thu Jan  2 03:04:05 2025",
        "Thu Jan  2 03:04:05 2025 UTC ",
        "Thu Jan 02 03:04:05 2025 GMT",
        "Xyz Jan  2 03:04:05 2025 UTC",
        "Thu Foo  2 03:04:05 2025 UTC",
        "Thu Jan  0 03:04:05 2025 UTC",
        "Thu Jan 32 03:04:05 2025 UTC",
        "Thu Jan  2 24:04:05 2025 UTC",
        "Thu Jan  2 03:60:05 2025 UTC",
        "Thu Jan  2 03:04:05 20x5 UTC",
        "Thu Jan  2 3:04:05  2025 UTC",
        "2025-01-02T03:04:05Z",
    };
    for (const std::string& text : others) {
        EXPECT_EQ(qf::iso8601_utc(text), std::nullopt) << text;
    }
}

}  // namespace
