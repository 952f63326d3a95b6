// The table commands: decrypt_csv through the library and through the binary.
#include "operations/table_commands.hpp"

#include "crypto/value_cipher.hpp"
#include "formats/csv.hpp"
#include "support/encrypted_cells.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qftest::TempDir;

using qftest::CellsTest;
using qftest::k_pair_a_public;
using qftest::k_pair_a_secret;
using qftest::k_pair_b_public;


// Each test gets a fresh instance of this fixture, so a new directory with neither file in it yet,
// while the encrypted cells are static and made once for the suite. `dir` is declared first
// because the initialisers of `in` and `out` call it.
class DecryptCsvTest : public CellsTest {
protected:
    TempDir dir;
    std::string in = dir.file("in.csv");
    std::string out = dir.file("out.csv");
};

TEST_F(DecryptCsvTest, WritesTheDecryptedFile) {
    // The second record ends without a line break and has quotes it does not need. The expected
    // output shows that decrypt_csv writes records afresh: CRLF after each one, and quotes only
    // where the field needs them.
    qftest::spit(in, "id,secret\n1," + alice + "\n2,\"x\"");
    EXPECT_NO_THROW(qf::decrypt_csv(in, out, k_pair_a_secret));
    EXPECT_EQ(qftest::slurp(out), "id,secret\r\n1,Alice\r\n2,x\r\n");

    // An empty input still counts as success: the three records left in `out` by the first pass
    // are replaced by an empty file. The listing then shows that neither pass left a temporary
    // file behind.
    qftest::spit(in, "");
    EXPECT_NO_THROW(qf::decrypt_csv(in, out, k_pair_a_secret));
    EXPECT_EQ(qftest::slurp(out), "");
    EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"in.csv", "out.csv"}));
}

TEST_F(DecryptCsvTest, SameFileInAndOutLosesNothing) {
    std::string big;
    for (int i = 0; i < 20000; ++i) {
        big += std::to_string(i) + ",some text to fill a few chunks\n";
    }
    qftest::spit(in, big + alice + "\n");
    // Input and output are one path, so opening the output for writing before the input was read
    // to its end would cut off records. The many filler records make the file far longer than one
    // short read.
    EXPECT_NO_THROW(qf::decrypt_csv(in, in, k_pair_a_secret));
    const std::string result = qftest::slurp(in);
    // Each of the 20000 filler lines grows by one byte as LF becomes CRLF, and the decrypted last
    // record "Alice\r\n" adds 7. A lost or doubled chunk would change this sum.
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
        // Picks 20 records: 7, 1507, up to 28507. As 1500 is a multiple of 3, each of them leaves
        // remainder 1 when divided by 3, so this case never takes a record from the quoted one
        // below.
        if (i % 1500 == 7) {
            input += n + "," + alice + ",\"x, y\"\r\n";
            expected += n + ",Alice,\"x, y\"\r\n";
        } else if (i % 3 == 0) {
            // The first field keeps its quotes because it holds a comma and quotes; "plain" needs
            // none and loses them. The LF ending here, against CRLF in the other two cases, mixes
            // line endings within one input.
            input += n + ",\"quoted, \"\"kept\"\"\",\"plain\"\n";
            expected += n + ",\"quoted, \"\"kept\"\"\",plain\r\n";
        } else {
            input += n + ",some text,\r\n";
            expected += n + ",some text,\r\n";
        }
    }
    qftest::spit(in, input);
    EXPECT_NO_THROW(qf::decrypt_csv(in, out, k_pair_a_secret));
    EXPECT_EQ(qftest::slurp(out), expected);
}

TEST_F(DecryptCsvTest, MissingInputCreatesNoOutput) {
    EXPECT_THROW(qf::decrypt_csv(dir.file("missing.csv"), out, k_pair_a_secret), std::runtime_error);
    EXPECT_FALSE(qftest::exists(out));
    // The first call had no output to protect; this one checks that a missing input does not
    // truncate or remove a file that is already there.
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
    // One character over the limit, the shortest field that must be refused. The expected message
    // spells the limit out as 131072, so changing the constant fails this test too.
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
            // ADD_FAILURE records the failure without leaving the test, so the checks on the files
            // below still run for this case.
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
    // The parent directories do not exist. The listing proves that they are not created on the way
    // and that the input stays.
    EXPECT_THROW(qf::decrypt_csv(in, dir.file("no/such/dir.csv"), k_pair_a_secret), std::runtime_error);
    EXPECT_EQ(qftest::list_dir(dir.path), std::vector<std::string>{"in.csv"});
}

// The command through the binary: it prints nothing, uses outfile.csv and secret.qfs by default,
// ignores a target, and a failure writes no file.
TEST_F(CellsTest, CommandThroughTheBinary) {
    TempDir dir;
    // The first run names no key file, so the key has to be in the working directory under its
    // default name before the tool starts.
    qftest::copy_file(k_pair_a_secret, dir.file("secret.qfs"));
    qftest::spit(dir.file("in.csv"), "a,b\n" + alice + ",\"x,y\"\n");

    qftest::ToolRun run = qftest::run_tool({"decrypt_csv", "demo", "-i", "in.csv"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(qftest::slurp(dir.file("outfile.csv")), "a,b\r\nAlice,\"x,y\"\r\n");

    // No none.qfs exists, yet the run succeeds: without a key the encrypted value is copied
    // through as it stands, and only the line endings change.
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
    // Neither bad_out.csv nor missing_out.csv is listed, so both failing runs left nothing behind,
    // under those names or a temporary one.
    EXPECT_EQ(qftest::list_dir(dir.path),
              (std::vector<std::string>{"bad.csv", "in.csv", "out.csv", "outfile.csv", "secret.qfs"}));
}

}  // namespace
