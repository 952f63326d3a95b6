/*
 * Pins down how CSV text is split into records and written back in one dialect: CR LF line ends,
 * and quotes just where a field needs them. Most checks go through a read-and-rewrite loop, fed
 * from memory or from a file in chosen chunk sizes, and with or without the shortcut that copies
 * plain records unparsed; the bytes must not depend on either choice. A table of named inputs
 * drives the dialect and span checks, while seeded random texts look for disagreements the table
 * does not list. The last test holds the separate record cutter to the same record boundaries as
 * the reader.
 */
#include "formats/csv.hpp"

#include "support/tool.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qf::CsvReader;
using qf::CsvRecord;
using qftest::records_of;

// Reads every record of `reader` and writes it again in the dialect. With `verbatim`, a record
// read_verbatim_record takes (up to that length) is copied as read, as the cell pass does.
std::string rewrite(CsvReader& reader, std::optional<std::size_t> verbatim = std::nullopt) {
    std::string out;
    CsvRecord record;
    std::string_view text;
    for (;;) {
        // The shortcut is tried anew for each record. When it refuses, it must leave the reader
        // where it was, or read_record below would miss the start of that record.
        if (verbatim && reader.read_verbatim_record(text, *verbatim)) {
            out += text;
            // The copied text comes without its line end, so an LF, a lone CR or the end of input
            // all turn into CR LF here, as they do for parsed records.
            out += "\r\n";
            continue;
        }
        // The loop ends here alone: a refused verbatim read may mean a record that needs parsing
        // or the end of input, and this call tells which.
        if (!reader.read_record(record)) {
            return out;
        }
        qf::append_csv_record(out, record);
    }
}

std::string rewrite_text(const std::string& text, std::optional<std::size_t> verbatim = std::nullopt) {
    CsvReader reader(text, "the text");
    return rewrite(reader, verbatim);
}

// Both ways of reading: record by record, and verbatim records first whatever their length.
const std::vector<std::optional<std::size_t>> k_ways = {std::nullopt, SIZE_MAX};

std::string repeat(const std::string& unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        s += unit;
    }
    return s;
}

// A non-null failure makes the tests expect an exception. Its text stops at "line N of", because
// the name that follows differs between memory and file.
struct DialectCase {
    const char* name;
    std::string input;
    std::string output;  // the rewritten bytes; unused when `failure` is set
    const char* failure = nullptr;  // a part of the expected diagnostic
};

const std::string k_bom = "\xEF\xBB\xBF";
// Twice as many bytes as the limit has characters, so a reader that counted bytes would wrongly
// refuse it.
const std::string k_max_e_acute = repeat("\xC3\xA9", qf::k_max_field_chars);  // 2 bytes a character

std::vector<DialectCase> dialect_cases() {
    return {
        {"empty_input", "", ""},
        {"already_in_dialect", "id,name\r\n1,\"a,b\"\r\n2,\"say \"\"hi\"\"\"\r\n", "id,name\r\n1,\"a,b\"\r\n2,\"say \"\"hi\"\"\"\r\n"},
        {"lf_line_ends", "a,b\nc,d\n", "a,b\r\nc,d\r\n"},
        {"lone_cr_line_ends", "a,b\rc,d\r", "a,b\r\nc,d\r\n"},
        {"lf_cr_is_two_line_ends", "a\n\rb", "a\r\n\r\nb\r\n"},
        {"last_record_without_line_end", "a,b\r\nc", "a,b\r\nc\r\n"},
        {"empty_lines_are_records_without_fields", "\r\n\n\ra\r\n\r\n", "\r\n\r\n\r\na\r\n\r\n"},
        {"two_quotes_are_one_empty_field", "\"\"\n\"\"", "\"\"\r\n\"\"\r\n"},
        {"empty_fields", ",\n,,\na,", ",\r\n,,\r\na,\r\n"},
        {"spaces_and_tabs_kept", " a ,\tb\t, ", " a ,\tb\t, \r\n"},
        {"needless_quotes_dropped", "\"a\",\"\",\"b c\"", "a,,b c\r\n"},
        {"needless_quotes_dropped_beside_needed_ones", "x,\"a\",\"b,c\",\"\"\r\n\"d\"\"\",\"\"\r\n",
         "x,a,\"b,c\",\r\n\"d\"\"\",\r\n"},
        {"crlf_inside_quotes_kept", "\"x\r\ny\"\r\n", "\"x\r\ny\"\r\n"},
        {"lf_inside_quotes_kept", "\"x\ny\"\n", "\"x\ny\"\r\n"},
        {"cr_inside_quotes_kept", "\"x\ry\"\r", "\"x\ry\"\r\n"},
        {"lf_cr_inside_quotes_kept", "\"\n\r\"", "\"\n\r\"\r\n"},
        {"doubled_quote_inside_quotes", "\"a\"\"b\"", "\"a\"\"b\"\r\n"},
        {"characters_after_closing_quote_join", "\"a\"b,c", "ab,c\r\n"},
        {"quotes_after_closing_quote_are_ordinary", "\"a\"b\"c\",d", "\"ab\"\"c\"\"\",d\r\n"},
        {"quote_inside_bare_field_is_ordinary", "a\"b,c\"", "\"a\"\"b\",\"c\"\"\"\r\n"},
        {"open_quote_takes_the_rest", "a,\"b,c\r\nd", "a,\"b,c\r\nd\"\r\n"},
        {"lone_open_quote", "\"", "\"\"\r\n"},
        {"doubled_quote_at_end_stays_open", "\"a\"\"", "\"a\"\"\"\r\n"},
        {"bom_stays_in_first_cell", k_bom + "a,b\r\n", k_bom + "a,b\r\n"},
        {"bom_before_quote_makes_bare_field", k_bom + "\"a\"\r\n", "\"" + k_bom + "\"\"a\"\"\"\r\n"},
        {"multibyte_characters", "caf\xC3\xA9,\xF0\x9F\x98\x80\r\n", "caf\xC3\xA9,\xF0\x9F\x98\x80\r\n"},
        {"field_at_limit_of_two_byte_characters", k_max_e_acute + "\r\n", k_max_e_acute + "\r\n"},
        {"field_at_limit_of_quotes", "\"" + repeat("\"\"", qf::k_max_field_chars) + "\"",
         "\"" + repeat("\"\"", qf::k_max_field_chars) + "\"\r\n"},
        {"field_one_over_limit", "a\r\nb," + k_max_e_acute + "x\r\n", "",
         "field longer than 131072 characters at line 2 of"},
        {"quoted_field_one_over_limit", "\"\n" + repeat("a", qf::k_max_field_chars) + "\"", "",
         "field longer than 131072 characters at line 1 of"},
        {"invalid_byte", "a\r\n\"b\nc\xFF\"", "", "invalid UTF-8 at line 3 of"},
        {"overlong_encoding", "\xC0\x80", "", "invalid UTF-8 at line 1 of"},
        {"surrogate", "a,\xED\xA0\x80", "", "invalid UTF-8 at line 1 of"},
        {"above_unicode", "\xF4\x90\x80\x80", "", "invalid UTF-8 at line 1 of"},
        {"sequence_cut_by_end_of_input", "a\rb\xE2\x82", "", "invalid UTF-8 at line 2 of"},
        {"stray_continuation_byte", "\x80", "", "invalid UTF-8 at line 1 of"},
    };
}

class DialectTest : public testing::TestWithParam<DialectCase> {};

TEST_P(DialectTest, RewritesFromMemory) {
    const DialectCase& c = GetParam();
    for (const auto& way : k_ways) {
        SCOPED_TRACE(way ? "verbatim records first" : "record by record");
        if (c.failure != nullptr) {
            // Reading is what throws, so nothing is returned to compare; reaching the next
            // statement means that the bad input was accepted.
            try {
                rewrite_text(c.input, way);
                ADD_FAILURE() << "expected a failure";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("the text"), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_EQ(rewrite_text(c.input, way), c.output);
    }
}

// A file is read in chunks: every chunk boundary (inside a CR LF, a doubled quote, a
// multi-byte character) must give what the whole text in memory gives.
TEST_P(DialectTest, RewritesFromFileWhateverTheChunkSize) {
    const DialectCase& c = GetParam();
    qftest::TempDir dir;
    const std::string path = dir.file("in.csv");
    qftest::spit(path, c.input);
    // Short inputs can afford a chunk of one byte, which puts a boundary between all neighbouring
    // bytes. The inputs at the field limit get 4093 instead: being odd, it splits a two-byte
    // character at the first boundary.
    const std::vector<std::size_t> chunks =
        c.input.size() < 64 ? std::vector<std::size_t>{1, 2, 3, 5, qf::k_csv_read_chunk}
                            : std::vector<std::size_t>{4093, qf::k_csv_read_chunk};
    for (const auto& way : k_ways) {
        for (const std::size_t chunk : chunks) {
            SCOPED_TRACE(std::string(way ? "verbatim records first" : "record by record") + ", chunk " +
                         std::to_string(chunk));
            CsvReader reader(path, chunk);
            if (c.failure != nullptr) {
                try {
                    rewrite(reader, way);
                    ADD_FAILURE() << "expected a failure";
                } catch (const std::runtime_error& e) {
                    // Here the quoted path must follow "line N of" directly, a tighter check than
                    // the one for text in memory.
                    EXPECT_NE(std::string(e.what()).find(std::string(c.failure) + " '" + path + "'"),
                              std::string::npos)
                        << e.what();
                }
                continue;
            }
            EXPECT_EQ(rewrite(reader, way), c.output);
        }
    }
}

// Each field's span holds its source: read alone it gives that field, and fields of a record are
// one comma apart; from a file in chunks as from memory.
TEST_P(DialectTest, SpansHoldEachFieldsSource) {
    const DialectCase& c = GetParam();
    if (c.failure != nullptr) {
        return;
    }
    qftest::TempDir dir;
    const std::string path = dir.file("in.csv");
    qftest::spit(path, c.input);
    // Zero is this test's own mark for reading from memory and is never passed to the reader as a
    // chunk size.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, qf::k_csv_read_chunk}) {
        SCOPED_TRACE(chunk == 0 ? std::string("memory") : "chunk " + std::to_string(chunk));
        // An optional lets either constructor build the reader in place, so one loop serves both
        // sources.
        std::optional<CsvReader> reader;
        if (chunk == 0) {
            reader.emplace(c.input, "the text");
        } else {
            reader.emplace(path, chunk);
        }
        CsvRecord record;
        std::vector<qf::FieldSpan> spans;
        while (reader->read_record(record, spans)) {
            ASSERT_EQ(spans.size(), record.size());
            for (std::size_t i = 0; i < spans.size(); ++i) {
                // Spans are offsets into the whole input, not into a chunk or a record, and take
                // in the quotes: for "a"b"c",d the first is 0 to 7 and the second 8 to 9.
                const std::string source = c.input.substr(spans[i].begin, spans[i].end - spans[i].begin);
                CsvReader alone(source, "the field");
                CsvRecord read;
                // An empty span gives an empty text, which holds no record at all; that is right
                // just when the field is empty, as for both fields of a lone comma.
                if (alone.read_record(read)) {
                    ASSERT_EQ(read.size(), 1u) << source;
                    EXPECT_EQ(read.field(0), record.field(i));
                } else {
                    EXPECT_TRUE(record.field(i).empty());
                }
                if (i > 0) {
                    // The gap proves that no byte of the line is lost: quotes and any characters
                    // after a closing quote belong to a span, and the comma to none.
                    EXPECT_EQ(c.input.substr(spans[i - 1].end, spans[i].begin - spans[i - 1].end), ",");
                }
            }
        }
    }
}

// Googletest needs the names that qftest::case_name returns to be unique and made of letters,
// digits and underscores, which limits how a new row may be named.
INSTANTIATE_TEST_SUITE_P(Cases, DialectTest, testing::ValuesIn(dialect_cases()),
                         qftest::case_name);

TEST(CsvReaderTest, SplitsFieldsAsWritten) {
    using Records = std::vector<std::vector<std::string>>;
    // A bare line end is a record with no fields, unlike a quoted empty field, which is one field.
    EXPECT_EQ(records_of("\"a\"b\"c\",\"\"\r\n\r\nx"), (Records{{"ab\"c\"", ""}, {}, {"x"}}));
    EXPECT_EQ(records_of("\"1\r\n2\",\"3\n4\""), (Records{{"1\r\n2", "3\n4"}}));
    EXPECT_EQ(records_of(""), Records{});
}

TEST(CsvReaderTest, FileThatCannotBeOpenedFails) {
    qftest::TempDir dir;
    try {
        // Opening happens in the constructor, so the failure shows before any record is asked for.
        CsvReader reader(dir.file("missing.csv"));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read CSV file '" + dir.file("missing.csv") + "': No such file or directory");
    }
    EXPECT_THROW(CsvReader reader(dir.path), std::runtime_error);
}

// Texts made of pieces drawn from `alphabet` by a seeded generator, the same in every run.
struct RandomTexts {
    // Pieces are whole characters, so a text is valid UTF-8 wherever it is joined. Listing a piece
    // twice doubles its chance of being drawn.
    std::vector<std::string> alphabet;
    std::uint32_t state;

    std::uint32_t next() {
        // Unsigned arithmetic wraps modulo 2^32, which is defined and gives the same sequence on
        // all platforms.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, and the callers' remainders
        // would expose them, so they are dropped.
        return state >> 8;
    }

    // A text of fewer than `pieces` pieces.
    std::string next_text(std::uint32_t pieces) {
        std::string text;
        // The length is drawn once, before the pieces, and runs from 0 to pieces - 1; empty texts
        // are therefore tested too.
        for (std::uint32_t n = next() % pieces; n > 0; --n) {
            text += alphabet[next() % alphabet.size()];
        }
        return text;
    }
};

// Reading and writing keeps every record and field; writing what was written changes nothing.
TEST(CsvRoundTripTest, RewriteKeepsRecordsAndIsAFixedPoint) {
    RandomTexts texts{{"a", "b", " ", ",", "\"", "\r", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80"}, 12345};
    for (int round = 0; round < 2000; ++round) {
        const std::string input = texts.next_text(24);
        SCOPED_TRACE(testing::PrintToString(input));
        const std::string once = rewrite_text(input);
        // Equal records alone would allow an output that changes on each rewrite; the check after
        // this one rules that out.
        EXPECT_EQ(records_of(once), records_of(input));
        EXPECT_EQ(rewrite_text(once), once);
    }
}

// Copying the records read_verbatim_record takes, whatever length it is given and wherever the
// chunks end, writes the same bytes as rewriting every record.
TEST(CsvVerbatimTest, CopyingVerbatimRecordsChangesNoByte) {
    RandomTexts texts{{"a", "b", ",", ",", "\"", "\"", "\r", "\n", "\r\n", "\xC3\xA9"}, 54321};
    qftest::TempDir dir;
    const std::string path = dir.file("in.csv");
    for (int round = 0; round < 400; ++round) {
        const std::string input = texts.next_text(32);
        SCOPED_TRACE(testing::PrintToString(input));
        const std::string expected = rewrite_text(input);
        // Length 0 lets through empty lines alone, 3 mixes copied and parsed records in one text,
        // and SIZE_MAX sets no bound.
        for (const std::size_t longest : {std::size_t{0}, std::size_t{3}, SIZE_MAX}) {
            EXPECT_EQ(rewrite_text(input, longest), expected) << "longest " << longest;
        }
        qftest::spit(path, input);
        // With such small chunks a plain record often spans several reads, yet has to come back as
        // one unbroken view.
        for (const std::size_t chunk : {1, 2, 7}) {
            CsvReader reader(path, chunk);
            EXPECT_EQ(rewrite(reader, SIZE_MAX), expected) << "chunk " << chunk;
        }
    }
}

// A record longer than the given length is left to read_record, however plain it is.
TEST(CsvVerbatimTest, TakesOnlyRecordsUpToTheGivenLength) {
    CsvReader reader(std::string_view("abc,d\r\nabc,de\r\n\n"), "the text");
    std::string_view text;
    // The length excludes the line end: abc,d is exactly 5 and is taken, abc,de is 6 and is
    // refused. The refusal consumes nothing, so read_record then finds both of its fields.
    ASSERT_TRUE(reader.read_verbatim_record(text, 5));
    EXPECT_EQ(text, "abc,d");
    EXPECT_FALSE(reader.read_verbatim_record(text, 5));
    CsvRecord record;
    ASSERT_TRUE(reader.read_record(record));
    EXPECT_EQ(record.size(), 2u);
    // An empty line has length 0 and passes even that bound; the refusal after it is the end of
    // input.
    ASSERT_TRUE(reader.read_verbatim_record(text, 0));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(reader.read_verbatim_record(text, 5));
}

TEST(CsvWriterTest, QuotesExactlyWhenNeeded) {
    struct Case {
        std::vector<std::string> fields;
        std::string written;
    };
    // A single empty field needs quotes, since a bare line end would read back as a record with no
    // fields; with two, the comma already tells them apart. A field of two quotes becomes six:
    // each doubled, plus the outer pair.
    const std::vector<Case> cases = {
        {{}, "\r\n"},
        {{""}, "\"\"\r\n"},
        {{"", ""}, ",\r\n"},
        {{" lead", "trail "}, " lead,trail \r\n"},
        {{"a,b", "q\"q", "cr\r", "lf\n"}, "\"a,b\",\"q\"\"q\",\"cr\r\",\"lf\n\"\r\n"},
        {{"\"\""}, "\"\"\"\"\"\"\r\n"},
    };
    for (const Case& c : cases) {
        CsvRecord record;
        for (const auto& f : c.fields) {
            record.add_field(f);
        }
        // Text already in the output shows that the writer appends and leaves what was there.
        std::string out = "prefix";
        qf::append_csv_record(out, record);
        EXPECT_EQ(out, "prefix" + c.written);
    }
}

}  // namespace

// csv_record_end cuts a text where the reader ends each record: read alone, each piece is that
// record. Lines with and without quotes and CRs, which take different paths, in random texts.
TEST(CsvRecordEndTest, CutsWhereTheReaderEndsEachRecord) {
    using Records = std::vector<std::vector<std::string>>;
    std::mt19937 rng(5);
    // The four alphabets cover quotes with CRs, neither, CRs alone and quotes alone; repeated
    // letters make for longer plain runs.
    for (const std::string alphabet : {"ab,\"\n\r", "ab,\n", "aaaaab,\n\r", "aaab,\n\n\""}) {
        for (int round = 0; round < 1500; ++round) {
            std::string text(rng() % 60, 'a');
            for (char& c : text) {
                c = alphabet[rng() % alphabet.size()];
            }
            const Records whole = records_of(text);
            std::size_t r = 0;
            for (std::size_t at = 0; at < text.size(); ++r) {
                const std::size_t end = qf::csv_record_end(text, at);
                // A cut that did not advance would loop forever, so this stops the test, as does
                // running past the reader's records.
                ASSERT_GT(end, at) << text;
                ASSERT_LT(r, whole.size()) << text;
                // The piece keeps its line end, and must give one record, with no extra empty one
                // after it.
                EXPECT_EQ(records_of(text.substr(at, end - at)), Records{whole[r]}) << text << " at " << at;
                at = end;
            }
            // Fewer cuts than records would pass the checks inside the loop, so the totals are
            // compared as well.
            EXPECT_EQ(r, whole.size()) << text;
            EXPECT_EQ(qf::csv_record_end(text, text.size()), text.size());
        }
    }
}
