#include "formats/record_diff.hpp"

#include "formats/csv.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

qf::DiffSide side_of(const std::string& name, const std::string& csv) {
    qf::DiffSide side;
    side.name = name;
    qf::CsvReader input(csv, "test");
    qf::CsvRecord record;
    // One record object is reused for all reads, so `add` has to take what it needs before the
    // next read overwrites it.
    while (input.read_record(record)) {
        side.add(record);
    }
    return side;
}

// The sides are named a and b, which is where the header lines `--- a` and `+++ b` come from.
// `differ` may be null when the caller wants the text alone.
std::string diff_text(const std::string& a, const std::string& b, bool* differ = nullptr) {
    std::string out;
    const bool d = qf::write_record_diff(side_of("a", a), side_of("b", b), [&](std::string_view piece) { out += piece; });
    if (differ != nullptr) {
        *differ = d;
    }
    return out;
}

TEST(RecordDiff, WritesHunksOfRecords) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        std::string diff;  // without the two header lines
    };
    // Hunk ranges count records, not lines: a line end inside a quoted field is shown as `\x0a`
    // and keeps its record on one line. A count of 1 is left out, and an empty side is `0,0`. In
    // the last case the added 0 shifts the new side by one, so record 7 starts the second hunk at
    // 7 in the old table and 8 in the new, while 4 to 6 lie outside both contexts.
    const std::vector<Case> cases = {
        {"equal_tables_give_nothing", "x\ny\n", "x\r\ny", ""},
        {"quoting_that_means_the_same_is_no_change", "\"a\",b\n\"c\"\"\",d", "a,\"b\"\n\"c\"\"\",d\n", ""},
        {"one_record_changed", "1\n2\n3\n", "1\n2b\n3\n", "@@ -1,3 +1,3 @@\n 1\n-2\n+2b\n 3\n"},
        {"added_to_empty", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"all_removed", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
        {"record_with_line_end_stays_one_line", "\"x\ny\",\x1b\n", "\"x\ny\",z\n",
         "@@ -1 +1 @@\n-\"x\\x0ay\",\\x1b\n+\"x\\x0ay\",z\n"},
        {"field_count_matters", "a,\n", "a\n", "@@ -1 +1 @@\n-a,\n+a\n"},
        {"empty_line_and_one_empty_field_differ", "\n", "\"\"\n", "@@ -1 +1 @@\n-\n+\"\"\n"},
        {"far_changes_make_two_hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n",
         "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n@@ -7,4 +8,3 @@\n 7\n 8\n 9\n-10\n"},
    };
    for (const Case& c : cases) {
        bool differ = false;
        const std::string out = diff_text(c.a, c.b, &differ);
        EXPECT_EQ(differ, !c.diff.empty()) << c.name;
        // Equal tables must give no output at all, not even the two header lines.
        if (c.diff.empty()) {
            EXPECT_EQ(out, "") << c.name;
        } else {
            EXPECT_EQ(out, "--- a\n+++ b\n" + c.diff) << c.name;
        }
    }
}

// Tables of distinct plain lines have one shortest edit script, so the hunks must be those of diff -u.
TEST(RecordDiff, AgreesWithDiffUnifiedOnPlainLines) {
    qftest::TempDir dir;
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string a;
        std::string b;
        int next_new = 100000;
        const int records = 50 + static_cast<int>(rng() % 200);
        for (int i = 0; i < records; ++i) {
            // Of 20 rolls, one removes a record, one adds a new record before it, one changes it,
            // and the other 17 keep it, so unchanged stretches separate many of the edits.
            const unsigned roll = rng() % 20;
            // The prefixes r, n and m together with the numbers keep the lines distinct, which the
            // single shortest edit script depends on.
            const std::string line = "r" + std::to_string(i) + "\n";
            if (roll == 0) {
                a += line;  // removed
            } else if (roll == 1) {
                b += "n" + std::to_string(next_new++) + "\n";  // added
                a += line;
                b += line;
            } else if (roll == 2) {
                a += line;
                b += "m" + std::to_string(i) + "\n";  // changed
            } else {
                a += line;
                b += line;
            }
        }
        qftest::spit(dir.file("a"), a);
        qftest::spit(dir.file("b"), b);
        const std::string command = "cd '" + dir.path + "' && diff -u a b | tail -n +3";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string expected;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            expected.append(buffer, n);
        }
        pclose(pipe);
        std::string ours = diff_text(a, b);
        // Cuts our own headers in the same way. When a round has no differences there is no `@@`,
        // and erasing up to `npos` leaves the empty text that is expected then.
        ours.erase(0, ours.find("@@"));
        EXPECT_EQ(ours, expected) << "round " << round;
    }
}

TEST(CountCsvRecords, CountsAsTheReaderReads) {
    const std::vector<std::string> fixed = {
        "", "a", "a\n", "a\nb", "\n\n", "\r\n\r", "\"a\nb\"\nc", "\"open\n\nquote", "a\"b\nc",
        "\"a\"\"\n\"\nx", "\"a\"b\"\nc", "x,\"y\r\nz\"\r\n", "\n\r", "a,\"b\",\"c\nd\"\n",
    };
    const auto reader_count = [](const std::string& text) {
        qf::CsvReader input(text, "test");
        qf::CsvRecord record;
        std::size_t n = 0;
        while (input.read_record(record)) {
            ++n;
        }
        return n;
    };
    // The counter of a text that comes in pieces counts the same wherever the pieces are cut:
    // byte by byte, in pieces of random lengths, whole.
    std::mt19937 cuts(7);
    const auto count_in_pieces = [&cuts](const std::string& text, bool one_by_one) {
        qf::CsvRecordCounter counter;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t n = std::min<std::size_t>(text.size() - at, one_by_one ? 1 : 1 + cuts() % 9);
            counter.add(std::string_view(text).substr(at, n));
            at += n;
        }
        return counter.count();
    };
    const auto expect_counts = [&](const std::string& text) {
        const std::size_t expected = reader_count(text);
        EXPECT_EQ(qf::count_csv_records(text), expected) << text;
        EXPECT_EQ(count_in_pieces(text, true), expected) << text;
        EXPECT_EQ(count_in_pieces(text, false), expected) << text;
        qf::CsvRecordCounter whole;
        whole.add(text);
        EXPECT_EQ(whole.count(), expected) << text;
    };
    for (const std::string& text : fixed) {
        expect_counts(text);
    }
    // With and without CR, which the count takes different paths for; long texts cross word bounds.
    std::mt19937 rng(11);
    for (const std::string alphabet : {"ab,\"\n\r", "ab,\"\n", "aaaaaaaaab,\n\n\""}) {
        for (int i = 0; i < 2000; ++i) {
            std::string text(rng() % 80, 'a');
            for (char& c : text) {
                c = alphabet[rng() % alphabet.size()];
            }
            expect_counts(text);
        }
    }
    // Long texts: LFs are counted in wide blocks whose per-lane counters must not overflow.
    for (const std::size_t length : {std::size_t{4079}, std::size_t{4097}, std::size_t{100000}}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(qf::count_csv_records(std::string(length, '\n')), length);
        std::string text(length, 'a');
        for (char& c : text) {
            c = "ab,\n"[rng() % 4];
        }
        expect_counts(text);
        text[length / 2] = '"';
        expect_counts(text);
    }
}

}  // namespace

namespace {

// Cells "E<nonce>:<text>" stand for values encrypted with fresh padding: they reveal as "<text>".
struct FakeCipher {
    std::size_t opened = 0;  // cells revealed, the private-key operations a real key would make

    // The function returned holds a pointer to this cipher and adds to its count, so the cipher
    // must outlive it.
    qf::RecordReveal reveal() {
        // The return type is spelled out because a deduced one would drop the reference and copy
        // the record.
        return [this](const qf::CsvRecord& stored, qf::CsvRecord& scratch) -> const qf::CsvRecord& {
            // The caller may pass the same scratch record again, so what an earlier call left in
            // it has to go first.
            scratch.bytes.clear();
            scratch.ends.clear();
            bool any = false;
            std::size_t begin = 0;
            // `ends` holds the offset in `bytes` where each cell stops. With bytes `1E1:a` and
            // ends 1 and 5, the cells are `1` and `E1:a`; the scratch record ends up with bytes
            // `1a` and ends 1 and 2.
            for (const std::size_t end : stored.ends) {
                std::string_view cell(stored.bytes.data() + begin, end - begin);
                if (cell.starts_with("E") && cell.find(':') != std::string_view::npos) {
                    ++opened;
                    any = true;
                    cell.remove_prefix(cell.find(':') + 1);
                }
                scratch.bytes += cell;
                scratch.ends.push_back(scratch.bytes.size());
                begin = end;
            }
            // If no cell was revealed the stored record itself is returned, so callers must use
            // the result and not look into `scratch`.
            return any ? scratch : stored;
        };
    }
};

// The cipher belongs to the caller, so its count covers cells opened while reading the sides as
// well as those opened later while writing the diff.
std::string diff_lazily(const std::string& a, const std::string& b, FakeCipher& cipher) {
    qf::DiffSide old_side;
    qf::DiffSide new_side;
    qf::read_diff_sides(a, "a", b, "b", cipher.reveal(), old_side, new_side);
    old_side.name = "a";
    new_side.name = "b";
    std::string out;
    qf::write_record_diff(old_side, new_side, [&](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace

namespace {

// The sides as read_diff_sides made them before it left out the records alike at both ends: every
// record read, found or not on the other side as a whole.
std::string diff_whole(const std::string& a, const std::string& b) {
    FakeCipher cipher;
    const qf::RecordReveal reveal = cipher.reveal();
    const auto stored = [](const std::string& csv) {
        qf::DiffSide s;
        qf::CsvReader input(csv, "test");
        qf::CsvRecord record;
        while (input.read_record(record)) {
            s.add(record);
        }
        return s;
    };
    const auto revealed = [&](std::string_view text) {
        qf::CsvReader input(text, "test");
        qf::CsvRecord record;
        qf::CsvRecord scratch;
        input.read_record(record);
        std::string out;
        qf::append_csv_record(out, reveal(record, scratch));
        return out.substr(0, out.size() - 2);
    };
    const qf::DiffSide old_stored = stored(a);
    const qf::DiffSide new_stored = stored(b);
    const auto side = [&](const qf::DiffSide& own, const qf::DiffSide& other, const std::string& name) {
        std::vector<bool> found(own.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            for (std::size_t j = 0; j < other.size() && !found[i]; ++j) {
                found[i] = own.record(i) == other.record(j);
            }
        }
        qf::DiffSide s;
        s.name = name;
        std::vector<std::string> shown(own.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            shown[i] = revealed(own.record(i));
            s.add_text(found[i] ? own.record(i) : std::string_view(shown[i]));
        }
        s.shown = [shown](std::size_t i, std::string_view) { return std::optional<std::string>(shown[i]); };
        return s;
    };
    std::string out;
    qf::write_record_diff(side(old_stored, new_stored, "a"), side(new_stored, old_stored, "b"),
                          [&](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace

// Records stored alike are not opened: a 5-record change of a 20,000-record table opens the changed
// records only, and shows its context as stored.
TEST(RecordDiff, OpensOnlyRecordsThatDifferOrAreShown) {
    std::string a = "id,card\n";
    std::string b = "id,card\n";
    // The edits cover a record near the start, two that are close enough to share a hunk, one far
    // from the others, and the very last one.
    const std::vector<int> edited = {10, 4000, 4002, 12000, 19999};
    for (int i = 0; i < 20000; ++i) {
        const std::string id = std::to_string(i);
        a += id + ",E1:" + id + "\n";
        const bool edit = std::find(edited.begin(), edited.end(), i) != edited.end();
        // An edited record gets both another nonce and another plain text, so it differs as stored
        // and after revealing.
        b += id + (edit ? ",E2:x" + id : ",E1:" + id) + "\n";
    }
    FakeCipher cipher;
    const std::string lazily = diff_lazily(a, b, cipher);
    EXPECT_EQ(lazily, diff_whole(a, b));
    // Five edited records with one encrypted cell each, on two sides, make 10. `diff_whole` has a
    // cipher of its own, so the cells it opens are not in this number.
    EXPECT_EQ(cipher.opened, 10u);
    // Records 9 and 11 are context and appear as stored, while the removed and the added record 10
    // appear as plain text.
    EXPECT_NE(lazily.find("\n 9,E1:9\n-10,10\n+10,x10\n 11,E1:11\n"), std::string::npos) << lazily;
}

// Values encrypted again (other stored text, same plain text) compare equal, as they did.
TEST(RecordDiff, ComparesRecordsThatDifferAsStoredByTheirPlainText) {
    // In order: all values encrypted again with no real change; the same mixed with a changed and
    // an added record; records that swap places; a repeated record that moves; and an empty old
    // table.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"id,v\n1,E1:a\n2,E1:b\n3,E1:c\n", "id,v\n1,E2:a\n2,E2:b\n3,E2:c\n"},
        {"id,v\n1,E1:a\n2,E1:b\n3,E1:c\n", "id,v\n1,E2:a\n2,E2:B\n3,E1:c\n4,E9:d\n"},
        {"id,v\n1,E1:a\n2,E1:b\n", "id,v\n2,E1:b\n1,E5:a\n"},
        {"id,v\n1,E1:a\n1,E1:a\n2,x\n", "id,v\n1,E1:a\n2,y\n1,E1:a\n"},
        {"", "id\n1,E1:a\n"},
    };
    for (const auto& [a, b] : cases) {
        FakeCipher cipher;
        EXPECT_EQ(diff_lazily(a, b, cipher), diff_whole(a, b)) << a << "=>" << b;
    }
}

// Leaving out the records stored alike at both ends changes no diff: random edits near the ends and
// in between, over records that repeat, span lines, end in CR LF or LF, and hold values that reveal.
TEST(RecordDiff, LeavesOutCommonEndsWithoutChangingTheDiff) {
    // The pool is small so that records repeat. It holds pairs that differ as stored but reveal
    // alike, `2,E1:b` and `2,E2:b` for instance, and quoted fields that differ only in the line
    // end inside them.
    const std::vector<std::string> pool = {
        "1,E1:a", "1,a", "2,E1:b", "2,E2:b", "3,x", "\"q\nr\",4", "\"q\r\nr\",4", "5,\"a,b\"", "", "\"\"", "6,\"x\"\"y\"",
    };
    std::mt19937 rng(11);
    const auto pick = [&] { return pool[rng() % pool.size()]; };
    const auto text_of = [&](const std::vector<std::string>& records, bool open_end) {
        std::string text;
        for (std::size_t i = 0; i < records.size(); ++i) {
            text += records[i];
            // An open end leaves out the last line end, but not after an empty record, which
            // without one would be no record at all.
            if (i + 1 < records.size() || !open_end || records[i].empty()) {
                text += rng() % 4 == 0 ? "\r\n" : "\n";
            }
        }
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> old_records(rng() % 24);
        for (std::string& r : old_records) {
            r = pick();
        }
        std::vector<std::string> new_records = old_records;
        for (unsigned edits = rng() % 4; edits > 0; --edits) {
            const std::size_t n = new_records.size();
            const unsigned where = rng() % 3;  // at the start, at the end, anywhere
            // The position can equal the record count, which suits an insertion at the end.
            // Erasing and replacing need an existing record, so they clamp it to `n - 1` and are
            // skipped when there is none, as `n - 1` would wrap around.
            const std::size_t at = where == 0 ? 0 : where == 1 ? n : rng() % (n + 1);
            switch (rng() % 3) {
            case 0:
                new_records.insert(new_records.begin() + static_cast<std::ptrdiff_t>(at), pick());
                break;
            case 1:
                if (n > 0) {
                    new_records.erase(new_records.begin() + static_cast<std::ptrdiff_t>(std::min(at, n - 1)));
                }
                break;
            default:
                if (n > 0) {
                    new_records[std::min(at, n - 1)] = pick();
                }
                break;
            }
        }
        const std::string a = text_of(old_records, rng() % 5 == 0);
        // Often the same bytes, so that the ends are alike; else line ends drawn afresh.
        const std::string b = new_records == old_records && rng() % 2 == 0 ? a : text_of(new_records, rng() % 5 == 0);
        FakeCipher cipher;
        ASSERT_EQ(diff_lazily(a, b, cipher), diff_whole(a, b)) << "round " << round << ": " << a << "=>" << b;
    }
}

// A record whose twin lies among the records left out still counts as found: compared as stored, it
// differs from its plain text on the other side, as it did.
TEST(RecordDiff, RecordFoundOnlyAmongTheCommonEndsComparesAsStored) {
    std::string head;
    for (int i = 0; i < 10; ++i) {
        head += "h" + std::to_string(i) + "\n";
    }
    // The tables share their first twelve records and their last eleven, which leaves `1,E1:a`
    // against `1,a` in the middle. The old one has its twin in the first record of the new table,
    // so it counts as found and keeps its stored form.
    const std::string a = "1,E1:a\n" + head + "x\n1,E1:a\ny\n" + head;
    const std::string b = "1,E1:a\n" + head + "x\n1,a\ny\n" + head;
    FakeCipher cipher;
    const std::string lazily = diff_lazily(a, b, cipher);
    EXPECT_EQ(lazily, diff_whole(a, b));
    // The two lines look the same because changed records are shown as plain text, although the
    // comparison saw `1,E1:a` on one side and `1,a` on the other.
    EXPECT_NE(lazily.find("-1,a\n+1,a\n"), std::string::npos) << lazily;
}
