#include "formats/followed_text.hpp"

#include "formats/csv.hpp"
#include "formats/record_diff.hpp"
#include "support/record_diff_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Feeds `text` to a FollowedText beside `older` in pieces of random lengths, as a parser hands them on.
qf::TextPieces follow(const std::string& older, const std::string& text, std::mt19937& rng) {
    qf::FollowedText followed(older, text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = std::min<std::size_t>(text.size() - at, rng() % 3 == 0 ? 1 + rng() % 3 : 1 + rng() % 40);
        followed.add(std::string_view(text).substr(at, n));
        at += n;
    }
    return followed.finish();
}

std::set<std::size_t> record_ends(std::string_view text) {
    std::set<std::size_t> ends;
    for (std::size_t at = 0; at < text.size();) {
        at = qf::csv_record_end(text, at);
        ends.insert(at);
    }
    return ends;
}

}  // namespace

// A text followed in pieces gives the same diff as the text whole, with and without the old text's
// records read ahead, and its pieces end where its records end: random edits over records that
// repeat, span lines, end in CR, CR LF or LF, leave a quote open or hold bytes that are not UTF-8.
TEST(FollowedText, DiffsAsTheWholeTextOverRandomEdits) {
    const std::vector<std::string> pool = {
        "1,a", "1,b", "2,c", "3,\"x,y\"", "\"q\nr\",4", "\"q\r\nr\",4", "\"q\rr\",5", "", "\"\"", "6,\"x\"\"y\"",
        "7,a\"b", "8,\"open", "9,\xff", "10,é", "11,a\r",
    };
    std::mt19937 rng(29);
    const auto pick = [&] { return pool[rng() % pool.size()]; };
    const auto text_of = [&](const std::vector<std::string>& records) {
        std::string text;
        for (std::size_t i = 0; i < records.size(); ++i) {
            text += records[i];
            if (i + 1 < records.size() || rng() % 4 != 0) {
                const unsigned end = rng() % 8;
                text += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
            }
        }
        return text;
    };
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::string> old_records(rng() % 30);
        for (std::string& r : old_records) {
            r = pick();
        }
        std::vector<std::string> new_records = old_records;
        for (unsigned edits = rng() % 5; edits > 0; --edits) {
            const std::size_t n = new_records.size();
            const std::size_t at = rng() % (n + 1);
            const auto where = new_records.begin() + static_cast<std::ptrdiff_t>(std::min(at, n > 0 ? n - 1 : 0));
            switch (rng() % 4) {
            case 0:
                new_records.insert(new_records.begin() + static_cast<std::ptrdiff_t>(at), pick());
                break;
            case 1:
                if (n > 0) {
                    new_records.erase(where);
                }
                break;
            case 2:
                if (n > 1) {
                    std::rotate(new_records.begin() + static_cast<std::ptrdiff_t>(rng() % n), where, where + 1);
                }
                break;
            default:
                if (n > 0) {
                    *where = pick();
                }
                break;
            }
        }
        const std::string a = text_of(old_records);
        // Often the same bytes around the edits, so that long runs are followed in place.
        std::string b = text_of(new_records);
        if (new_records == old_records && rng() % 2 == 0) {
            b = a;
        }
        const std::string whole = qftest::record_diff_text(a, b);
        qf::TextPieces pieces = follow(a, b, rng);
        ASSERT_EQ(pieces.size, b.size());
        std::string joined;
        const std::set<std::size_t> ends = record_ends(b);
        for (const std::string_view piece : pieces.pieces) {
            joined += piece;
            ASSERT_TRUE(ends.count(joined.size())) << "round " << round << ": a piece ends within a record";
        }
        ASSERT_EQ(joined, b) << "round " << round;
        ASSERT_EQ(qftest::record_diff_text(a, pieces), whole) << "round " << round << ": " << a << "=>" << b;
        qf::TextPieces again = follow(a, b, rng);
        const qf::RecordsAhead ahead = qf::read_records_ahead(a, "a");
        ASSERT_EQ(qftest::record_diff_text(a, again, &ahead), whole)
            << "round " << round << " (read ahead): " << a << "=>" << b;
    }
}

// A large table with a few records changed, inserted, removed and moved keeps only those records:
// everything else is a view of the old text, and the diff is the same.
TEST(FollowedText, KeepsOnlyTheRecordsThatDiffer) {
    std::vector<std::string> records;
    for (int i = 0; i < 20000; ++i) {
        records.push_back(std::to_string(i) + ",name " + std::to_string(i * 7 % 1000) + ",\"note, " +
                          std::to_string(i) + "\"");
    }
    std::string a;
    for (const std::string& r : records) {
        a += r + "\n";
    }
    records[10] = "10,changed,x";
    records[15000] = "15000,\"changed\nover lines\",x";
    records.insert(records.begin() + 7000, "new,record,x");
    records.erase(records.begin() + 12000);
    std::rotate(records.begin() + 3000, records.begin() + 3005, records.begin() + 3006);
    std::string b;
    for (const std::string& r : records) {
        b += r + "\n";
    }
    std::mt19937 rng(3);
    qf::TextPieces pieces = follow(a, b, rng);
    std::size_t own = 0;
    for (const std::string_view piece : pieces.pieces) {
        const bool in_old = piece.data() >= a.data() && piece.data() + piece.size() <= a.data() + a.size();
        own += in_old ? 0 : piece.size();
    }
    EXPECT_LT(own, 200u);
    EXPECT_LT(pieces.pieces.size(), 16u);
    const qf::RecordsAhead ahead = qf::read_records_ahead(a, "a");
    EXPECT_EQ(qftest::record_diff_text(a, pieces, &ahead), qftest::record_diff_text(a, b));
}

// After thousands of records not found (an insertion, a run of changes), the text is still followed
// again where it meets the older one; a text in another order is kept as it is, with the same diff.
TEST(FollowedText, MeetsTheOlderTextAgainAfterLongRunsOfNewRecords) {
    std::vector<std::string> records;
    for (int i = 0; i < 20000; ++i) {
        records.push_back(std::to_string(i) + ",value " + std::to_string(i % 97));
    }
    const auto text_of = [](const std::vector<std::string>& rs) {
        std::string t;
        for (const std::string& r : rs) {
            t += r + "\n";
        }
        return t;
    };
    const std::string a = text_of(records);
    std::vector<std::string> inserted = records;
    std::vector<std::string> fresh;
    for (int i = 0; i < 3000; ++i) {
        fresh.push_back("new " + std::to_string(i) + ",x");
    }
    inserted.insert(inserted.begin() + 5000, fresh.begin(), fresh.end());
    for (int i = 12000; i < 14500; ++i) {
        inserted[static_cast<std::size_t>(i)] += " changed";
    }
    std::vector<std::string> reversed(records.rbegin(), records.rend());
    std::mt19937 rng(5);
    for (const auto& [b, most_own] : {std::pair{text_of(inserted), std::size_t{120000}},
                                      std::pair{text_of(reversed), std::string::npos}}) {
        qf::TextPieces pieces = follow(a, b, rng);
        std::size_t own = 0;
        for (const std::string_view piece : pieces.pieces) {
            const bool in_old = piece.data() >= a.data() && piece.data() + piece.size() <= a.data() + a.size();
            own += in_old ? 0 : piece.size();
        }
        EXPECT_LE(own, most_own);
        const qf::RecordsAhead ahead = qf::read_records_ahead(a, "a");
        EXPECT_EQ(qftest::record_diff_text(a, pieces, &ahead), qftest::record_diff_text(a, b));
    }
}
