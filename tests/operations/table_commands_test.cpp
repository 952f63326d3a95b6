#include "operations/table_commands.hpp"

#include "crypto/value_cipher.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qftest::TempDir;

const std::string k_pair_a_public = qftest::test_data("pair_a/public.qfp");
const std::string k_pair_a_secret = qftest::test_data("pair_a/secret.qfs");
const std::string k_pair_b_public = qftest::test_data("pair_b/public.qfp");

// The output of a pass over `text` in memory.
std::string decrypt_text_cells(const std::string& skf, const std::string& text,
                               const std::function<void(int)>& after_record = {}) {
    qf::CsvReader reader(text, "the text");
    std::string out;
    int records = 0;
    qf::decrypt_cells(skf, reader, [&](std::string_view bytes) {
        out += bytes;
        if (after_record) {
            after_record(++records);
        }
    });
    return out;
}

// `value` with the character at `pos` replaced by another Base64 letter.
std::string with_changed_character(std::string value, std::size_t pos) {
    value[pos] = value[pos] == 'A' ? 'B' : 'A';
    return value;
}

class CellsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        alice = qf::encrypt_text(k_pair_a_public, "Alice");
        with_specials = qf::encrypt_text(k_pair_a_public, "one, \"two\"\r\nthree");
        empty = qf::encrypt_text(k_pair_a_public, "");
        other_pair = qf::encrypt_text(k_pair_b_public, "Bob");
    }
    static std::string alice, with_specials, empty, other_pair;
};
std::string CellsTest::alice, CellsTest::with_specials, CellsTest::empty, CellsTest::other_pair;

TEST_F(CellsTest, EachCellDecryptsOrStaysAsItWas) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string changed = with_changed_character(alice, 100);
    const std::string no_final_pad = alice.substr(0, alice.size() - 1);
    const std::vector<Case> cases = {
        {"value_of_the_pair", "name,secret\r\nbob," + alice + "\r\n", "name,secret\r\nbob,Alice\r\n"},
        {"value_of_another_pair", other_pair + "\r\n", other_pair + "\r\n"},
        {"value_with_a_character_changed", changed + "," + alice + "\r\n", changed + ",Alice\r\n"},
        {"value_without_its_final_pad", no_final_pad + "\r\n", no_final_pad + "\r\n"},
        {"four_letter_words_and_empty_cells", "abcd,1234,,Text,\r\n", "abcd,1234,,Text,\r\n"},
        {"plain_text_needing_quotes", "x," + with_specials, "x,\"one, \"\"two\"\"\r\nthree\"\r\n"},
        {"lone_cell_decrypting_to_empty", empty + "\n", "\"\"\r\n"},
        {"empty_plain_text_among_others", empty + ",b\r\n", ",b\r\n"},
        {"value_spread_over_lines_in_quotes",
         "\"  " + alice.substr(0, 300) + "\n" + alice.substr(300) + " \"\r\n", "Alice\r\n"},
        {"value_after_byte_order_mark", "\xEF\xBB\xBF" + alice + "," + alice + "\r\n",
         "\xEF\xBB\xBF" + alice + ",Alice\r\n"},
        {"no_records", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decrypt_text_cells(k_pair_a_secret, c.input), c.output) << c.name;
    }
}

// Without a usable key the pass still completes and only the form of the text changes.
TEST_F(CellsTest, WithoutAUsableKeyEveryCellStays) {
    TempDir dir;
    qftest::spit(dir.file("not_a_key.qfs"), "-----BEGIN RSA PRIVATE KEY-----\nabcd\n-----END RSA PRIVATE KEY-----\n");
    const std::string input = "\"h\"\"1\",h2\n" + alice + ",\"plain\"\r" + other_pair;
    const std::string expected = "\"h\"\"1\",h2\r\n" + alice + ",plain\r\n" + other_pair + "\r\n";
    for (const std::string& skf : {dir.file("missing.qfs"), dir.file("not_a_key.qfs"), k_pair_a_public, dir.path}) {
        EXPECT_EQ(decrypt_text_cells(skf, input), expected) << skf;
    }
}

// The key file is read once per pass: removing it after the first value decrypted changes nothing.
TEST_F(CellsTest, KeyIsLoadedOncePerPass) {
    TempDir dir;
    const std::string skf = dir.file("secret.qfs");
    qftest::copy_file(k_pair_a_secret, skf);
    const std::string out = decrypt_text_cells(skf, alice + "\r\n" + alice + "\r\n", [&](int record) {
        if (record == 1) {
            std::remove(skf.c_str());
        }
    });
    EXPECT_EQ(out, "Alice\r\nAlice\r\n");
}

// Cells that are not Base64 never touch the key file, so a key that appears later is used.
TEST_F(CellsTest, KeyIsLoadedAtTheFirstCellThatDecodes) {
    TempDir dir;
    const std::string skf = dir.file("secret.qfs");
    const std::string out = decrypt_text_cells(skf, "hello world!,abc\r\n" + alice + "\r\n", [&](int record) {
        if (record == 1) {
            qftest::copy_file(k_pair_a_secret, skf);
        }
    });
    EXPECT_EQ(out, "hello world!,abc\r\nAlice\r\n");
}

// A key that failed to load is not tried again within the pass.
TEST_F(CellsTest, KeyThatFailedToLoadIsNotRetried) {
    TempDir dir;
    const std::string skf = dir.file("secret.qfs");
    const std::string out = decrypt_text_cells(skf, "abcd\r\n" + alice + "\r\n", [&](int record) {
        if (record == 1) {
            qftest::copy_file(k_pair_a_secret, skf);
        }
    });
    EXPECT_EQ(out, "abcd\r\n" + alice + "\r\n");
}

class DecryptCsvTest : public CellsTest {
protected:
    TempDir dir;
    std::string in = dir.file("in.csv");
    std::string out = dir.file("out.csv");
};

TEST_F(DecryptCsvTest, WritesTheDecryptedFile) {
    qftest::spit(in, "id,secret\n1," + alice + "\n2,\"x\"");
    EXPECT_EQ(qf::decrypt_csv(in, out, k_pair_a_secret), 0);
    EXPECT_EQ(qftest::slurp(out), "id,secret\r\n1,Alice\r\n2,x\r\n");

    qftest::spit(in, "");
    EXPECT_EQ(qf::decrypt_csv(in, out, k_pair_a_secret), 0);
    EXPECT_EQ(qftest::slurp(out), "");
    EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"in.csv", "out.csv"}));
}

TEST_F(DecryptCsvTest, SameFileInAndOutLosesNothing) {
    std::string big;
    for (int i = 0; i < 20000; ++i) {
        big += std::to_string(i) + ",some text to fill a few chunks\n";
    }
    qftest::spit(in, big + alice + "\n");
    EXPECT_EQ(qf::decrypt_csv(in, in, k_pair_a_secret), 0);
    const std::string result = qftest::slurp(in);
    EXPECT_EQ(result.size(), big.size() + 20000 + 7);
    EXPECT_TRUE(result.ends_with(",some text to fill a few chunks\r\nAlice\r\n"));
    EXPECT_EQ(qftest::list_dir(dir.path), std::vector<std::string>{"in.csv"});
}

// Plain records are copied in pieces while records holding values are handed on one by one:
// over many chunks, with values among plain and quoted records, nothing moves or changes.
TEST_F(DecryptCsvTest, ValuesAmongManyRecordsKeepTheirPlaces) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 30000; ++i) {
        const std::string n = std::to_string(i);
        if (i % 1500 == 7) {
            input += n + "," + alice + ",\"x, y\"\r\n";
            expected += n + ",Alice,\"x, y\"\r\n";
        } else if (i % 3 == 0) {
            input += n + ",\"quoted, \"\"kept\"\"\",\"plain\"\n";
            expected += n + ",\"quoted, \"\"kept\"\"\",plain\r\n";
        } else {
            input += n + ",some text,\r\n";
            expected += n + ",some text,\r\n";
        }
    }
    qftest::spit(in, input);
    EXPECT_EQ(qf::decrypt_csv(in, out, k_pair_a_secret), 0);
    EXPECT_EQ(qftest::slurp(out), expected);
}

TEST_F(DecryptCsvTest, MissingInputCreatesNoOutput) {
    EXPECT_THROW(qf::decrypt_csv(dir.file("missing.csv"), out, k_pair_a_secret), std::runtime_error);
    EXPECT_FALSE(qftest::exists(out));
    qftest::spit(out, "old\r\n");
    EXPECT_THROW(qf::decrypt_csv(dir.file("missing.csv"), out, k_pair_a_secret), std::runtime_error);
    EXPECT_EQ(qftest::slurp(out), "old\r\n");
}

// A pass that fails part-way leaves the old output as it was and no temporary behind.
TEST_F(DecryptCsvTest, FailurePartWayKeepsTheOldOutput) {
    struct Case {
        const char* name;
        std::string input;
        const char* message;
    };
    std::string long_field(qf::k_max_field_chars + 1, 'x');
    const std::vector<Case> cases = {
        {"invalid_utf8", "a\r\n" + alice + "\r\n\xC3(\r\n", "invalid UTF-8 at line 3 of '"},
        {"field_too_long", alice + "\r\n" + long_field, "field longer than 131072 characters at line 2 of '"},
    };
    for (const Case& c : cases) {
        qftest::spit(in, c.input);
        qftest::spit(out, "old\r\n");
        try {
            qf::decrypt_csv(in, out, k_pair_a_secret);
            ADD_FAILURE() << c.name << ": expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message + in + "'") << c.name;
        }
        EXPECT_EQ(qftest::slurp(out), "old\r\n") << c.name;
        EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"in.csv", "out.csv"})) << c.name;
    }
}

TEST_F(DecryptCsvTest, OutputThatCannotBeCreatedFails) {
    qftest::spit(in, "a\r\n");
    EXPECT_THROW(qf::decrypt_csv(in, dir.file("no/such/dir.csv"), k_pair_a_secret), std::runtime_error);
    EXPECT_EQ(qftest::list_dir(dir.path), std::vector<std::string>{"in.csv"});
}

// The command through the binary: it prints nothing, uses outfile.csv and secret.qfs by default,
// ignores a target, and a failure writes no file.
TEST_F(CellsTest, CommandThroughTheBinary) {
    TempDir dir;
    qftest::copy_file(k_pair_a_secret, dir.file("secret.qfs"));
    qftest::spit(dir.file("in.csv"), "a,b\n" + alice + ",\"x,y\"\n");

    qftest::ToolRun run = qftest::run_tool({"decrypt_csv", "demo", "-i", "in.csv"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(qftest::slurp(dir.file("outfile.csv")), "a,b\r\nAlice,\"x,y\"\r\n");

    run = qftest::run_tool({"decrypt_csv", "-i", "in.csv", "-o", "out.csv", "--secretkeyfile", "none.qfs"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(qftest::slurp(dir.file("out.csv")), "a,b\r\n" + alice + ",\"x,y\"\r\n");

    qftest::spit(dir.file("bad.csv"), "a\n\xFF\n");
    run = qftest::run_tool({"decrypt_csv", "-i", "bad.csv", "-o", "bad_out.csv"}, dir.path);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quillfen: error: invalid UTF-8 at line 2 of 'bad.csv'\n");

    run = qftest::run_tool({"decrypt_csv", "-i", "missing.csv", "-o", "missing_out.csv"}, dir.path);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "quillfen: error: cannot read CSV file 'missing.csv': No such file or directory\n");
    EXPECT_EQ(qftest::list_dir(dir.path),
              (std::vector<std::string>{"bad.csv", "in.csv", "out.csv", "outfile.csv", "secret.qfs"}));
}

}  // namespace
