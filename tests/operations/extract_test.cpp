/*
 * Checks that extraction takes the last csv element of a ledger, decrypts the cells its key opens,
 * and writes the result as the working CSV with CR LF line ends. The in-process tests write a
 * ledger by hand, call qf::extract_csv and compare the files byte for byte, including the ledger,
 * which must not change. The failure test repeats its bad ledgers with and without an older CSV in
 * place. The last test drives the built tool through init, update and extract, where each command
 * depends on the files the one before it left.
 */
#include "operations/ledger_commands.hpp"

#include "formats/csv.hpp"
#include "crypto/value_cipher.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qftest::slurp;
using qftest::spit;

const std::string k_pair_a_secret = qftest::test_data("pair_a/secret.qfs");

const std::string k_genesis = qftest::genesis_ledger();

// A block as the tool writes it; the hash need not match, since extraction never validates.
std::string block(const std::string& csv, const std::string& hash = "0000") {
    // The csv argument goes into the markup unescaped, so callers pass text that is already valid
    // XML, such as "&#13;" for a carriage return that has to survive parsing.
    return "<block><csv>" + csv + "</csv><comment>Quillfen Updated</comment>"
           "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime><hash>" + hash + "</hash></block>";
}

class ExtractTest : public testing::Test {
protected:
    // Must stay the first member: the paths and the project below are initialized from it, in
    // order of declaration.
    qftest::TempDir dir;
    std::string ledger = dir.file("demo.qfl");
    std::string csv = dir.file("demo.csv");
    qf::Project project = qf::project_named(dir.file("demo"));
};

TEST_F(ExtractTest, WritesTheLastSnapshotWithItsCellsDecrypted) {
    const std::string alice = qf::encrypt_text(qftest::test_data("pair_a/public.qfp"), "Alice", {});
    struct Case {
        const char* name;
        std::string ledger;
        std::string csv;
    };
    // In the line-end case the parser turns the raw CR LF inside the quotes into LF, while "&#13;"
    // stays a CR and ends a record. The snapshot thus has three records, and CR LF goes only
    // between records, not into the quoted cell. In the encrypted case "abcd" is not an encrypted
    // value and passes through as it is.
    const std::vector<Case> cases = {
        {"genesis_only", k_genesis, "Create Your New CSV Content Here\r\n"},
        {"encrypted_cell", "<Quillfen>" + block("a") + block("id,secret\n1," + alice + "\n2,abcd\n") + "</Quillfen>",
         "id,secret\r\n1,Alice\r\n2,abcd\r\n"},
        {"last_snapshot_empty", "<Quillfen>" + block("a,b\n") + "<block><csv /><comment>Quillfen Updated</comment>"
                                "<datetime>x</datetime><hash>y</hash></block></Quillfen>", ""},
        {"line_ends_and_quotes_in_snapshot", "<Quillfen>" + block("\"x\r\ny\",\"q\"\"\"&#13;a\nb") + "</Quillfen>",
         "\"x\ny\",\"q\"\"\"\r\na\r\nb\r\n"},
        {"csv_deeper_and_later_counts", "<Quillfen>" + block("first") + "<x><y><csv>deep</csv></y></x></Quillfen>",
         "deep\r\n"},
        {"csv_with_child_element_gives_its_leading_text", "<r><csv>lead<i>inner</i>tail</csv></r>", "lead\r\n"},
        {"block_lacking_fields_is_not_read", "<Quillfen><block><csv>only</csv></block></Quillfen>", "only\r\n"},
    };
    for (const Case& c : cases) {
        // The rounds share one ledger and one CSV path, so from the second round on the extraction
        // also has to replace an older CSV completely, even with an empty one.
        spit(ledger, c.ledger);
        EXPECT_NO_THROW(qf::extract_csv(project, k_pair_a_secret)) << c.name;
        EXPECT_EQ(slurp(csv), c.csv) << c.name;
        EXPECT_EQ(slurp(ledger), c.ledger) << c.name;
    }
    // Checked after all the rounds: a temporary file left behind by one of them would show up
    // here.
    EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

TEST_F(ExtractTest, WithoutTheKeyFileCellsStayAsTheyAre) {
    const std::string alice = qf::encrypt_text(qftest::test_data("pair_a/public.qfp"), "Alice", {});
    spit(ledger, "<Quillfen>" + block(alice + ",\"b\"\n") + "</Quillfen>");
    EXPECT_NO_THROW(qf::extract_csv(project, dir.file("missing.qfs")));
    // The encrypted cell comes out byte for byte, but the record is still rewritten: "b" loses its
    // needless quotes and the line end becomes CR LF.
    EXPECT_EQ(slurp(csv), alice + ",b\r\n");
}

// A failure leaves the working CSV as it was (or absent) and no temporary beside it.
TEST_F(ExtractTest, FailureLeavesTheWorkingCsv) {
    struct Case {
        const char* name;
        std::string ledger;  // empty: no ledger file
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no_ledger", "", "demo.qfl"},
        {"not_xml", "<Quillfen><block>", "demo.qfl"},
        {"no_csv_element", "<Quillfen><block><comment>c</comment></block></Quillfen>", "demo.qfl"},
        {"field_too_long", "<Quillfen>" + block("a\n" + std::string(qf::k_max_field_chars + 1, 'x')) + "</Quillfen>",
         "field longer than 131072 characters at line 2 of the last snapshot in '"},
    };
    for (const bool csv_exists : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Both files are removed first because the directory is shared by the rounds; a CSV
            // from the round before would spoil the cases that expect none.
            std::remove(ledger.c_str());
            std::remove(csv.c_str());
            if (!c.ledger.empty()) {
                spit(ledger, c.ledger);
            }
            if (csv_exists) {
                spit(csv, "old\n");
            }
            try {
                qf::extract_csv(project, k_pair_a_secret);
                ADD_FAILURE() << "expected a failure";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            EXPECT_EQ(qftest::exists(csv), csv_exists);
            if (csv_exists) {
                EXPECT_EQ(slurp(csv), "old\n");
            }
            // The expected count is the ledger, if the case has one, plus the old CSV, if there
            // was one. For "no_ledger" without a CSV that is 0, so a temporary alone would fail
            // the check.
            const std::size_t files = (c.ledger.empty() ? 0 : 1) + (csv_exists ? 1 : 0);
            EXPECT_EQ(qftest::list_dir(dir.path).size(), files);
        }
    }
}

// The cycle through the binary: init, extract, edit, update, extract.
TEST_F(ExtractTest, CycleThroughTheBinary) {
    // A fixed clock for the commands that write a block; the extract runs do without it.
    const qftest::RunOptions clock{.faketime = "2025-01-02 03:04:05", .stdin_bytes = ""};
    ASSERT_EQ(qftest::run_tool({"init", "demo"}, dir.path, clock).status, 0);
    const std::string genesis = slurp(ledger);

    qftest::ToolRun run = qftest::run_tool({"extract", "demo"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "The csv has been extracted to the current directory with 0 errors\n");
    EXPECT_EQ(run.err, "");
    const std::string first = slurp(csv);
    // The genesis snapshot has no line end of its own; extraction adds CR LF to its only record.
    EXPECT_EQ(first, "Create Your New CSV Content Here\r\n");
    EXPECT_EQ(slurp(ledger), genesis);

    // Extracting again after an update without an edit writes the same bytes.
    ASSERT_EQ(qftest::run_tool({"update", "demo"}, dir.path, clock).status, 0);
    ASSERT_EQ(qftest::run_tool({"extract", "demo"}, dir.path).status, 0);
    EXPECT_EQ(slurp(csv), first);

    const std::string alice = qf::encrypt_text(qftest::test_data("pair_a/public.qfp"), "Alice", {});
    spit(csv, "name,secret\nalice," + alice + "\n");
    ASSERT_EQ(qftest::run_tool({"update", "demo"}, dir.path, clock).status, 0);
    run = qftest::run_tool({"extract", "demo", "-skf", k_pair_a_secret}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(csv), "name,secret\r\nalice,Alice\r\n");

    // This ledger is well-formed but has no csv element, so the tool must exit with 3, print
    // nothing on standard output and keep the CSV of the previous extraction.
    spit(ledger, "<Quillfen><block><hash>h</hash></block></Quillfen>");
    run = qftest::run_tool({"extract", "demo", "-skf", k_pair_a_secret}, dir.path);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quillfen: error: ", 0), 0u) << run.err;
    EXPECT_EQ(slurp(csv), "name,secret\r\nalice,Alice\r\n");
}

}  // namespace
