// The ledger commands through the built binary, with the clock pinned.
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qftest;

namespace {

// Must stay above the two-block text, which is built from it: constants in one source file are
// initialized from top to bottom.
const std::string k_genesis_file = genesis_ledger();

// The genesis ledger with a second block, made at 03:05:00, whose snapshot holds an accented letter.
const std::string k_two_block_file =
    k_genesis_file.substr(0, k_genesis_file.size() - std::string("</Quillfen>").size()) +
    "<block><csv>id,name\n1,caf&#233;\n</csv><comment>Quillfen Updated</comment>"
    "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime>"
    "<hash>62f624bbac692e8733cdd57891f4dab4499a412e20c48c3b212575063ce9041a</hash></block></Quillfen>";

const std::string k_init_line = "The project demo was initialized with 0 errors\n";
const std::string k_update_line = "The ledgerv has been updated with 0 errors\n";

// A block's datetime is part of what its hash covers, so a ledger's bytes can be known beforehand
// only when the clock is fixed.
RunOptions at(const char* time) {
    RunOptions options;
    options.faketime = time;
    return options;
}

// Standard error must be empty too, so a warning on a successful run fails the test.
void expect_success(const ToolRun& run, const std::string& line) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.err, "");
}

// Compares all of standard error, so a second message or a usage line would fail as well.
void expect_failure(const ToolRun& run, const std::string& diagnostic) {
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quillfen: error: " + diagnostic + "\n");
}

TEST(LedgerCommandLine, InitThenUpdateWriteTheKnownBytes) {
    TempDir dir;
    expect_success(run_tool({"init", "demo"}, dir.path, at("2025-01-02 03:04:05")), k_init_line);
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);
    // The working CSV starts without a line end, unlike the files that extract writes.
    EXPECT_EQ(slurp(dir.file("demo.csv")), "Create Your New CSV Content Here");
    expect_success(run_tool({"validate", "demo"}, dir.path), "The ledger has been validated with 0 errors\n");

    // The line ends and the accented letter reach the ledger in another form: line feeds alone,
    // and the reference &#233; for the two UTF-8 bytes.
    spit(dir.file("demo.csv"), "id,name\r\n1,caf\xc3\xa9\r\n");
    expect_success(run_tool({"update", "demo"}, dir.path, at("2025-01-02 03:05:00")), k_update_line);
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_two_block_file);
    // The expected text is partly built by a helper; the fixed size also catches a change that the
    // helper and the tool share.
    EXPECT_EQ(slurp(dir.file("demo.qfl")).size(), 451u);
    expect_success(run_tool({"validate", "demo"}, dir.path), "The ledger has been validated with 0 errors\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

TEST(LedgerCommandLine, InitKeepsTheDirectoryPartOfTheTarget) {
    TempDir dir;
    mkdir(dir.file("work").c_str(), 0755);
    expect_success(run_tool({"init", "work/demo"}, dir.path, at("2025-01-02 03:04:05")),
                   "The project work/demo was initialized with 0 errors\n");
    // The same bytes as for a project in the current directory: the ledger does not record its
    // path or name.
    EXPECT_EQ(slurp(dir.file("work/demo.qfl")), k_genesis_file);
    EXPECT_EQ(list_dir(dir.file("work")), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

TEST(LedgerCommandLine, ValidateCountsBadBlocksAndSetsTheStatus) {
    TempDir dir;
    spit(dir.file("demo.qfl"), k_two_block_file);
    std::string tampered = k_two_block_file;
    // Both edits leave the stored hashes alone, so each block's texts no longer fit its hash and
    // the count is two.
    tampered.replace(tampered.find("Create"), 6, "Change");   // genesis texts
    tampered.replace(tampered.find("1,caf"), 1, "2");         // second block's texts
    spit(dir.file("bad.qfl"), tampered);
    const ToolRun run = run_tool({"validate", "bad"}, dir.path);
    // Status 1 says that validation ran to its end and found errors; a ledger that cannot be read
    // gives 3.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "The ledger has been validated with 2 errors\n");
    EXPECT_EQ(slurp(dir.file("bad.qfl")), tampered);
}

TEST(LedgerCommandLine, FailuresPrintOneDiagnosticAndLeaveTheLedger) {
    TempDir dir;
    spit(dir.file("demo.qfl"), k_genesis_file);
    // The position counts from 1: on the third line, x is column 1, the comma column 2 and the
    // control character column 3.
    spit(dir.file("demo.csv"), "id,name\n1,ok\nx,\x07\n");
    expect_failure(run_tool({"update", "demo"}, dir.path),
                   "cannot update ledger: 'demo.csv' line 3, column 3 holds U+0007, which a ledger cannot store");
    // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the text is
    // invalid from column 4.
    spit(dir.file("demo.csv"), "caf\xe9");
    expect_failure(run_tool({"update", "demo"}, dir.path),
                   "cannot update ledger: 'demo.csv' line 1, column 4 is not valid UTF-8");
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_genesis_file);

    // Neither the ledger nor the CSV of this project exists; the message names the ledger, which
    // fixes which of the two is reported.
    expect_failure(run_tool({"update", "none"}, dir.path), "cannot read ledger 'none.qfl': No such file or directory");
    expect_failure(run_tool({"validate", "none"}, dir.path), "cannot read ledger 'none.qfl': No such file or directory");

    // Column 51 is the ampersand of the reference: the document type takes 47 characters and the
    // opening tag three. The declaration alone is not what the message reports.
    spit(dir.file("evil.qfl"), "<!DOCTYPE r [<!ENTITY e SYSTEM '/etc/passwd'>]><r>&e;</r>");
    const auto start = std::chrono::steady_clock::now();
    expect_failure(run_tool({"validate", "evil"}, dir.path),
                   "cannot parse ledger 'evil.qfl': a reference to an external entity, which is never read, "
                   "at line 1, column 51");
    // The time limit makes a parser that stalls on the entity fail the test, even if it gives the
    // right message in the end.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl", "evil.qfl"}));
}

}  // namespace
