#include "formats/blame.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

std::vector<std::size_t> blame_of(const std::vector<std::string>& snapshots, const qf::KeyColumn& key = {}) {
    qf::ChainBlame blame(key);
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        blame.add_snapshot(i + 1, snapshots[i], "block " + std::to_string(i + 1));
    }
    EXPECT_EQ(blame.blocks().size(), blame.table().size());
    return blame.blocks();
}

TEST(ChainBlame, BlamesTheBlockThatLastChangedEachRecord) {
    const std::vector<std::string> chain = {
        "Create Your New CSV Content Here",
        "id,v\n1,a\n2,b\n3,c\n",   // 2: the table
        "id,v\n3,c\n1,a\n2,b\n",   // 3: moves only
        "id,v\n3,c\n1,A\n",        // 4: 1 edited, 2 deleted
        "id,v\n3,c\n1,A\n2,b\n",   // 5: 2 added again, as it was
    };
    EXPECT_EQ(blame_of(chain), (std::vector<std::size_t>{2, 2, 4, 5}));
    // Matched by another column, the same history has the same blame.
    EXPECT_EQ(blame_of(chain, std::string("v")), (std::vector<std::size_t>{2, 2, 4, 5}));
    EXPECT_EQ(blame_of({"k,v\n1,a\n", "k,v\n1,a\n", "k,v,w\n1,a\n"}), (std::vector<std::size_t>{3, 1}));
}

TEST(ChainBlame, MatchesDuplicateAndMissingKeysInOrder) {
    const std::vector<std::string> chain = {
        "id,v\n1,a\n1,b\n\n",      // two records keyed 1 and an empty line
        "id,v\n\n1,a\n1,B\n",      // the second 1 edited; moves
        "id,v\n1,B\n\n",           // the first 1 deleted: the n-th-to-n-th rule makes the survivor changed
    };
    EXPECT_EQ(blame_of(chain), (std::vector<std::size_t>{1, 3, 1}));
}

// The blame of each record of the last snapshot computed backwards over every snapshot, as a reader
// with every block extracted would: a record is (key, occurrence of that key) and its blame is the
// latest block before which it was absent or different.
std::vector<std::size_t> naive_blame(const std::vector<Records>& blocks) {
    const auto identity = [](const Records& table, std::size_t r) {
        std::size_t occurrence = 0;
        const auto key = [&](std::size_t i) { return table[i].empty() ? std::string("\x01") : "=" + table[i][0]; };
        for (std::size_t i = 1; i < r; ++i) {
            occurrence += key(i) == key(r) ? 1 : 0;
        }
        return std::make_pair(key(r), occurrence);
    };
    const auto find = [&](const Records& table,
                          const std::pair<std::string, std::size_t>& id) -> const std::vector<std::string>* {
        for (std::size_t i = 1; i < table.size(); ++i) {
            if (identity(table, i) == id) {
                return &table[i];
            }
        }
        return nullptr;
    };
    const Records& last = blocks.back();
    std::vector<std::size_t> result;
    for (std::size_t r = 0; r < last.size(); ++r) {
        std::size_t b = blocks.size();
        for (; b > 1; --b) {
            const Records& before = blocks[b - 2];
            const std::vector<std::string>* earlier =
                r == 0 ? (before.empty() ? nullptr : &before[0]) : find(before, identity(last, r));
            if (earlier == nullptr || *earlier != last[r]) {
                break;
            }
        }
        result.push_back(b);
    }
    return result;
}

std::string csv_of(const Records& table) {
    std::string csv;
    for (const auto& record : table) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            csv += (i > 0 ? "," : "") + record[i];
        }
        csv += "\r\n";
    }
    return csv;
}

TEST(ChainBlame, AgreesWithNaiveBlameOverAGeneratedHistory) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 rng(seed);
        std::vector<Records> blocks = {{{"Create Your New CSV Content Here"}}};
        Records table = {{"id", "name", "amount"}};
        std::vector<std::vector<std::string>> deleted;
        int next_id = 1;
        for (int i = 0; i < 12; ++i) {
            table.push_back({std::to_string(next_id++), "n" + std::to_string(i), "0"});
        }
        while (blocks.size() < 50) {
            for (unsigned step = rng() % 4 + 1; step > 0 && table.size() > 2; --step) {
                const std::size_t r = 1 + rng() % (table.size() - 1);
                switch (rng() % 7) {
                case 0:  // move
                    std::swap(table[r], table[1 + rng() % (table.size() - 1)]);
                    break;
                case 1:  // edit a cell
                    if (table[r].size() == 3) {
                        table[r][1 + rng() % 2] = "e" + std::to_string(rng() % 5);
                    }
                    break;
                case 2:  // delete
                    deleted.push_back(table[r]);
                    table.erase(table.begin() + static_cast<std::ptrdiff_t>(r));
                    break;
                case 3:  // re-add a deleted record as it was
                    if (!deleted.empty()) {
                        table.insert(table.begin() + static_cast<std::ptrdiff_t>(r), deleted.back());
                        deleted.pop_back();
                    }
                    break;
                case 4:  // a new record, now and then with a key already present
                    table.push_back({rng() % 4 == 0 && !table[r].empty() ? table[r][0] : std::to_string(next_id++),
                                     "new", "1"});
                    break;
                case 5:  // a record without the key column
                    table.push_back({});
                    break;
                default:  // the same snapshot again
                    break;
                }
            }
            if (blocks.size() == 30) {
                table[0].push_back("note");  // a column added to the header alone
            }
            blocks.push_back(table);
        }
        std::vector<std::string> snapshots;
        for (const Records& b : blocks) {
            snapshots.push_back(csv_of(b));
        }
        for (const Records& b : blocks) {
            ASSERT_EQ(qftest::records_of(csv_of(b)), b);
        }
        EXPECT_EQ(blame_of(snapshots), naive_blame(blocks)) << "seed " << seed;
    }
}

}  // namespace
