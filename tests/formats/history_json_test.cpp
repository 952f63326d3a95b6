/*
 * Turns block, blame, change and summary objects into JSON lines and parses them back to see that
 * nothing is lost or added. Three of the four tests go through one helper, which checks the line
 * break, and compare whole objects with literals, so a missing, extra or wrongly typed member
 * fails. The text test looks at the raw line as well, because parsing would hide a control byte
 * written bare. In the diff test the changes arrive through a callback, and the returned summary
 * is appended after them as the last line.
 */
#include "formats/history_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

json round_trip(const json& object) {
    const std::string line = qf::json_line(object);
    // The first line break must also be the last byte, so one object fills one line and a reader
    // can split the output at line breaks.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    return json::parse(line);
}

TEST(HistoryJson, BlockObjectHasEveryField) {
    const std::string digest(64, 'c');
    // The two flags at the end differ, so a swap of "bad" and "checkpoint" would show in the
    // comparison.
    const json block =
        round_trip(qf::block_json({7, "Thu Jan  2 03:04:05 2025 UTC", digest, "Quillfen Updated", 12, true, false}));
    EXPECT_EQ(block, json::parse(R"({"type":"block","block":7,"time":"2025-01-02T03:04:05Z",
        "datetime":"Thu Jan  2 03:04:05 2025 UTC","digest":")" + digest + R"(","comment":"Quillfen Updated",
        "records":12,"bad":true,"checkpoint":false})"));
    EXPECT_EQ(round_trip(qf::block_json({1, "yesterday", "", "", 0, false, true}))["time"], nullptr);
    EXPECT_EQ(round_trip(qf::chain_summary_json(5, 1, 2)),
              json::parse(R"({"type":"summary","blocks":5,"bad":1,"errors":2})"));
}

TEST(HistoryJson, TextsSurviveControlsQuotesAndInvalidUtf8) {
    // The length 19 is given because the text holds a NUL, where a C string would end. The two
    // bytes appended are invalid UTF-8: 0xFF can start no character, and 0xC3 is followed by a
    // space instead of its second byte.
    const std::string hostile = std::string("q\"\\ \x01\x1f\x7f\n\r\t\0 \xE2\x80\xAE \xC3\xA9 ", 19) + "\xFF\xC3 end";
    const std::string line = qf::json_line(qf::block_json({2, "", "", hostile, 0, false, false}));
    for (const char c : line.substr(0, line.size() - 1)) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as controls. The loop leaves out the closing line break, which is itself below
        // 0x20.
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
    }
    const json block = json::parse(line);
    // Valid text comes back byte for byte, while 0xFF and 0xC3 each become one U+FFFD (EF BF BD).
    EXPECT_EQ(block["comment"], std::string("q\"\\ \x01\x1f\x7f\n\r\t\0 \xE2\x80\xAE \xC3\xA9 ", 19) +
                                    "\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(HistoryJson, BlameRecordNamesTheBlock) {
    const qf::CsvTable table = qf::read_table("id,name\n7,\"Ada, L\"\n", "t");
    // The row passed on counts from one with the header as row 1, but the table index counts from
    // zero: row 2 and index 1 are both the record with key 7.
    const json record = round_trip(qf::blame_json(table, 2, table.field(1, 0),
                                                  {4, "Thu Jan  2 03:04:05 2025 UTC", "ab", "fix", 2, false, false}));
    EXPECT_EQ(record, json::parse(R"({"type":"record","row":2,"key":"7","fields":["7","Ada, L"],"block":4,
        "time":"2025-01-02T03:04:05Z","datetime":"Thu Jan  2 03:04:05 2025 UTC","digest":"ab","comment":"fix"})"));
    EXPECT_EQ(round_trip(qf::blame_json(table, 1, std::nullopt, {1, "", "", "", 0, false, false}))["key"], nullptr);
}

TEST(HistoryJson, ChangesAndSummaryOfAKeyedDiff) {
    const qf::CsvTable older = qf::read_table("id,v\n1,a\n2,b\n", "older");
    const qf::CsvTable newer = qf::read_table("id,v,w\n1,A,x\n3,c\n", "newer");
    std::vector<json> lines;
    const qf::KeyedDiffSummary summary = qf::diff_keyed(
        older, newer, {},
        [&](const qf::RecordChange& c, const qf::CsvTable& a, const qf::CsvTable& b) {
            // The brackets show which values pass through this function: cells do, while keys and
            // column names stay as they are.
            const qf::CellShown shown = [](std::string_view s) { return "<" + std::string(s) + ">"; };
            lines.push_back(round_trip(qf::change_json(c, a, b, shown)));
        });
    lines.push_back(round_trip(qf::diff_summary_json(summary)));
    ASSERT_EQ(lines.size(), 5u);
    // Columns count from one here, so the added "w" at index 2 is column 3. Its old value is null,
    // not an empty text, because the older header has no such cell.
    EXPECT_EQ(lines[0], json::parse(R"({"type":"change","kind":"header","key":null,"old_row":1,"new_row":1,
        "old":["<id>","<v>"],"new":["<id>","<v>","<w>"],"cells":[{"column":3,"name":"w","old":null,"new":"<w>"}]})"));
    EXPECT_EQ(lines[1], json::parse(R"({"type":"change","kind":"changed","key":"1","old_row":2,"new_row":2,
        "old":["<1>","<a>"],"new":["<1>","<A>","<x>"],"cells":[{"column":2,"name":"v","old":"<a>","new":"<A>"},
        {"column":3,"name":"w","old":null,"new":"<x>"}]})"));
    EXPECT_EQ(lines[2], json::parse(R"({"type":"change","kind":"added","key":"3","old_row":null,"new_row":3,
        "old":null,"new":["<3>","<c>"],"cells":[]})"));
    EXPECT_EQ(lines[3], json::parse(R"({"type":"change","kind":"removed","key":"2","old_row":3,"new_row":null,
        "old":["<2>","<b>"],"new":null,"cells":[]})"));
    // Only cells of changed records are counted: "w" has 1 from record 1, and neither the header
    // change nor the added record adds to it. Columns without changes are listed with 0.
    EXPECT_EQ(lines[4], json::parse(R"({"type":"summary","added":1,"removed":1,"changed":1,"unchanged":0,
        "header_changed":true,"cells_changed":[{"column":1,"name":"id","changed":0},
        {"column":2,"name":"v","changed":1},{"column":3,"name":"w","changed":1}]})"));
}

}  // namespace
