/*
 * Checks how two CSV snapshots are compared record by record through a key column. Both texts are
 * read into tables, the diff reports each change to a callback, and the tests turn it into a short
 * line so that kind, rows, columns and order can be compared together. A table covers the matching
 * rules one at a time, and further tests cover the counts, an unknown key and cells whose stored
 * form differs while their plain value does not. Last, random tables are run against a simple
 * model that applies the same rules with a map.
 */
#include "formats/keyed_diff.hpp"

#include "support/cases.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using qftest::PrintTo;

// A change as one line: kind, key (or "-"), rows old>new, changed columns.
std::string render(const qf::RecordChange& c) {
    // Indexed by the enum value, so the order of these words must follow the order of the kinds.
    static const char* const kinds[] = {"header", "added", "removed", "changed"};
    std::string line = kinds[static_cast<int>(c.kind)];
    line += " " + (c.key ? std::string(*c.key) : std::string("-"));
    // Rows count from one with the header as row 1; 0 means that the record is missing on that
    // side.
    line += " " + std::to_string(c.old_row) + ">" + std::to_string(c.new_row);
    // Columns count from zero here, so "c1" is the second column.
    for (const std::size_t col : c.columns) {
        line += " c" + std::to_string(col);
    }
    return line;
}

std::vector<std::string> changes_of(const std::string& a, const std::string& b, const qf::KeyColumn& key,
                                    qf::KeyedDiffSummary* summary = nullptr, const qf::CellText& plain = {}) {
    std::vector<std::string> lines;
    const qf::CsvTable older = qf::read_table(a, "older");
    const qf::CsvTable newer = qf::read_table(b, "newer");
    // The tables are local to this function, so the callback renders each change to a string at
    // once and nothing in the result depends on them.
    const qf::KeyedDiffSummary s = qf::diff_keyed(
        older, newer, key,
        [&](const qf::RecordChange& c, const qf::CsvTable&, const qf::CsvTable&) { lines.push_back(render(c)); },
        plain);
    if (summary != nullptr) {
        *summary = s;
    }
    return lines;
}

struct Case {
    const char* name;
    std::string older;
    std::string newer;
    // Left empty, the first column is the key.
    qf::KeyColumn key;
    std::vector<std::string> changes;
};

class KeyedDiffCases : public testing::TestWithParam<Case> {};

TEST_P(KeyedDiffCases, ReportsChangesInOrder) {
    const Case& c = GetParam();
    EXPECT_EQ(changes_of(c.older, c.newer, c.key), c.changes);
}

// With duplicate keys the nth older record meets the nth newer one: 1,b in row 3 pairs with 1,x
// and gives c1, and the third, in row 4, is removed. A record too short to reach the key column
// has no key, so with key "w" the empty lines and 1,a are all keyless and pair in order. Cells are
// compared by position even when the key column moves, hence "c0 c1" for the swapped headers. A
// missing header has row 0.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyedDiffCases,
    testing::Values(
        Case{"equal", "id,v\n1,a\n2,b\n", "id,v\r\n1,a\r\n2,b", {}, {}},
        Case{"reordered_records_are_no_change", "id,v\n1,a\n2,b\n3,c\n", "id,v\n3,c\n1,a\n2,b\n", {}, {}},
        Case{"quoting_that_reads_the_same_is_no_change", "id,v\n1,\"a\"\n", "id,v\n\"1\",a\n", {}, {}},
        Case{"cell_changed_and_moved", "id,v,w\n1,a,x\n2,b,y\n", "id,v,w\n2,b,z\n1,a,x\n", {}, {"changed 2 3>2 c2"}},
        Case{"added_in_newer_order_removed_at_end_in_older_order", "id,v\n1,a\n2,b\n3,c\n4,d\n",
             "id,v\n5,e\n3,c\n6,f\n1,a\n", {}, {"added 5 0>2", "added 6 0>4", "removed 2 3>0", "removed 4 5>0"}},
        Case{"named_key_column", "v,id\na,1\nb,2\n", "v,id\nb,1\na,2\n", std::string("id"),
             {"changed 1 2>2 c0", "changed 2 3>3 c0"}},
        Case{"named_key_column_moved_between_headers", "id,v\n1,a\n", "v,id\na,1\n", std::string("id"),
             {"header - 1>1 c0 c1", "changed 1 2>2 c0 c1"}},
        Case{"duplicate_keys_match_nth_to_nth", "id,v\n1,a\n1,b\n1,c\n", "id,v\n1,a\n1,x\n", {},
             {"changed 1 3>3 c1", "removed 1 4>0"}},
        Case{"keyless_records_match_in_order", "id,v,w\n\n1,a\n\n", "id,v,w\n1,a\n", std::string("w"),
             {"changed - 2>2 c0 c1", "removed - 3>0", "removed - 4>0"}},
        Case{"field_count_differs", "id,v\n1,a\n", "id,v\n1,a,\n", {}, {"changed 1 2>2 c2"}},
        Case{"empty_key_is_a_key_not_keyless", "id,v\n,a\n\n", "id,v\n\n,a\n", {}, {}},
        Case{"genesis_to_first_table", "Create Your New CSV Content Here", "id,v\n1,a\n", {},
             {"header - 1>1 c0 c1", "added 1 0>2"}},
        Case{"from_nothing", "", "id\n1\n", {}, {"header - 0>1", "added 1 0>2"}},
        Case{"to_nothing", "id\n1\n", "", {}, {"header - 1>0", "removed 1 2>0"}}),
    qftest::case_name);

TEST(KeyedDiff, CountsRecordsAndCellsPerColumn) {
    qf::KeyedDiffSummary s;
    changes_of("id,v,w\n1,a,x\n2,b,y\n3,c,z\n4,d,q\n", "id,v,w,extra\n1,A,x\n2,B,Y\n5,e,r\n4,d,q\n", {}, &s);
    EXPECT_EQ(s.added, 1u);
    EXPECT_EQ(s.removed, 1u);
    EXPECT_EQ(s.changed, 2u);
    EXPECT_EQ(s.unchanged, 1u);
    EXPECT_TRUE(s.header_changed);
    // Records 1 and 2 both change v, and record 2 also changes w. The new column "extra" stays at
    // 0 because a header change or an added record does not count as changed cells.
    EXPECT_EQ(s.cells_changed, (std::vector<std::size_t>{0, 2, 1, 0}));
    EXPECT_EQ(s.column_names, (std::vector<std::string>{"id", "v", "w", "extra"}));
}

TEST(KeyedDiff, FailsOnAKeyNeitherHeaderNames) {
    // The lambda drops the returned lines, since only the message of the exception matters here.
    EXPECT_EQ(qftest::failure_of([] { changes_of("id\n1\n", "id\n2\n", std::string("name")); }),
              "no column 'name' in the header of either snapshot");
}

TEST(KeyedDiff, ComparesPlainTextOnlyForRecordsThatDifferAsStored) {
    // "E1" and "E2" are two encryptions of the same value; "E3" of another.
    std::vector<std::string> asked;
    const qf::CellText plain = [&](std::string_view cell) {
        asked.emplace_back(cell);
        // Gives E1 and E2 the same plain text and E3 another; cells without the E come back
        // unchanged.
        return std::string(cell == "E3" ? "other" : cell.substr(0, 1) == "E" ? "same" : cell);
    };
    qf::KeyedDiffSummary s;
    const std::vector<std::string> changes =
        changes_of("id,card\n1,E1\n2,E1\n3,E1\n", "id,card\n1,E1\n2,E2\n3,E3\n", {}, &s, plain);
    EXPECT_EQ(changes, (std::vector<std::string>{"changed 3 4>4 c1"}));
    EXPECT_EQ(s.unchanged, 2u);
    // Record 1 is equal as stored, so it asks nothing. Records 2 and 3 ask only for the cell that
    // differs, older before newer; their equal ids are not asked for.
    EXPECT_EQ(asked, (std::vector<std::string>{"E1", "E2", "E1", "E3"}));
}

// A model of the rules: keys to lists of rows, taken in order; cells compared field by field.
std::vector<std::string> model_changes(const std::vector<std::vector<std::string>>& a,
                                       const std::vector<std::vector<std::string>>& b) {
    std::vector<std::string> lines;
    std::map<std::string, std::vector<std::size_t>> waiting;  // key -> older rows not yet taken
    for (std::size_t r = 1; r < a.size(); ++r) {
        // The "=" before real keys keeps an empty key apart from a record without fields, which
        // has no key at all.
        waiting[a[r].empty() ? "\x01none" : "=" + a[r][0]].push_back(r);
    }
    std::vector<bool> taken(a.size(), false);
    for (std::size_t r = 1; r < b.size(); ++r) {
        const std::string key = b[r].empty() ? "\x01none" : "=" + b[r][0];
        const std::string shown = b[r].empty() ? "-" : b[r][0];
        std::vector<std::size_t>& rows = waiting[key];
        if (rows.empty()) {
            lines.push_back("added " + shown + " 0>" + std::to_string(r + 1));
            continue;
        }
        // Taking the oldest waiting row gives the nth-to-nth match for duplicate keys.
        const std::size_t o = rows.front();
        rows.erase(rows.begin());
        taken[o] = true;
        std::string cols;
        for (std::size_t i = 0; i < std::max(a[o].size(), b[r].size()); ++i) {
            // A position that only one of the records has counts as changed, just like a different
            // value.
            if (i >= a[o].size() || i >= b[r].size() || a[o][i] != b[r][i]) {
                cols += " c" + std::to_string(i);
            }
        }
        if (!cols.empty()) {
            lines.push_back("changed " + shown + " " + std::to_string(o + 1) + ">" + std::to_string(r + 1) + cols);
        }
    }
    // What was not taken is reported after all newer rows, in older order, as the diff does.
    for (std::size_t o = 1; o < a.size(); ++o) {
        if (!taken[o]) {
            lines.push_back("removed " + (a[o].empty() ? std::string("-") : a[o][0]) + " " + std::to_string(o + 1) +
                            ">0");
        }
    }
    return lines;
}

TEST(KeyedDiff, AgreesWithAModelOnRandomTables) {
    // The fixed seed gives the same tables in each run, so a failure can be repeated.
    std::mt19937 rng(25);
    const auto random_record = [&](std::string& csv) {
        const unsigned fields = rng() % 4;  // 0: an empty line, a keyless record
        for (unsigned f = 0; f < fields; ++f) {
            // Twelve possible keys for up to 19 records make duplicates common, and three possible
            // values make cells often equal.
            csv += (f > 0 ? "," : "") + std::to_string(rng() % (f == 0 ? 12 : 3));
        }
        csv += "\n";
    };
    for (int round = 0; round < 300; ++round) {
        std::string a = "k,x,y\n";
        std::string b = "k,x,y\n";
        for (unsigned i = rng() % 20; i > 0; --i) {
            random_record(a);
        }
        if (round % 2 == 1) {
            // A long common start, then changes: the matching's positional prefix meets the rest.
            b = a.substr(0, a.find('\n', a.size() / 2) + 1);
        }
        for (unsigned i = rng() % 20; i > 0; --i) {
            random_record(b);
        }
        // The model skips both headers, which is valid because they are the same in each round.
        EXPECT_EQ(changes_of(a, b, {}), model_changes(qftest::records_of(a), qftest::records_of(b)))
            << a << "--\n" << b;
    }
}

}  // namespace
