// log, diff, extract --block, update --message and report's keys through the built binary.
#include "crypto/keys.hpp"
#include "crypto/signing.hpp"
#include "formats/signed_note.hpp"
#include "formats/trust_record.hpp"
#include "operations/key_commands.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qftest;

namespace {

// Both stored hashes fit their texts, so a test that leaves this file as it is starts from a
// ledger with no errors.
const std::string k_two_block_file =
    "<Quillfen><block><csv>Create Your New CSV Content Here</csv><comment>Quillfen Initialized</comment>"
    "<datetime>Thu Jan  2 03:04:05 2025 UTC</datetime>"
    "<hash>0414748fa886636c640bb3cfea64126aa90d3bb3a3c10b67b4ba380be8a87c8f</hash></block>"
    "<block><csv>id,name\n1,caf&#233;\n</csv><comment>Quillfen Updated</comment>"
    "<datetime>Thu Jan  2 03:05:00 2025 UTC</datetime>"
    "<hash>62f624bbac692e8733cdd57891f4dab4499a412e20c48c3b212575063ce9041a</hash></block></Quillfen>";

// Tabs part the columns and the comment comes last, before any mark such as "bad" or "checkpoint".
// The tests below rely on that order when they cut a line apart or add a mark to it.
const std::string k_log_lines =
    "1\tThu Jan  2 03:04:05 2025 UTC\t0414748fa886\t1\tQuillfen Initialized\n"
    "2\tThu Jan  2 03:05:00 2025 UTC\t62f624bbac69\t2\tQuillfen Updated\n";

const std::string k_extracted = "The csv has been extracted to the current directory with 0 errors\n";

// Each test gets its own directory with a fresh copy of the two-block ledger, so tests may edit or
// extend it freely.
class HistoryCommandLine : public testing::Test {
protected:
    void SetUp() override { spit(dir.file("demo.qfl"), k_two_block_file); }
    // A named subdirectory becomes the tool's working directory, which lets one test hold a second
    // set of key files. The result of mkdir is not looked at, so a directory that exists already
    // is simply used again.
    ToolRun run(const std::vector<std::string>& args, const std::string& subdir = {}) {
        if (!subdir.empty()) {
            mkdir(dir.file(subdir).c_str(), 0700);
        }
        return run_tool(args, subdir.empty() ? dir.path : dir.file(subdir));
    }
    TempDir dir;
};

TEST_F(HistoryCommandLine, LogPrintsOneLinePerBlockAndExitsAsValidate) {
    ToolRun r = run({"log", "demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k_log_lines);

    // A comment edited by hand: the block is bad, and its control characters are shown escaped.
    std::string doc = k_two_block_file;
    // The length 16 is that of "Quillfen Updated". The carriage return has to be a character
    // reference, since an XML parser turns a raw one into a line feed. The stored hash stays as it
    // was and no longer fits the comment.
    doc.replace(doc.find("Quillfen Updated"), 16, "a&#13;b&#9;c");
    spit(dir.file("demo.qfl"), doc);
    r = run({"log", "demo"});
    EXPECT_EQ(r.status, 1);
    // The search finds the line feed that ends block 1's line, so the comparison covers block 2's
    // line and everything after it.
    EXPECT_EQ(r.out.substr(r.out.find("\n2\t")),
              "\n2\tThu Jan  2 03:05:00 2025 UTC\t62f624bbac69\t2\ta\\x0db\\x09c\tbad\n");

    // Status 2 stands for a command line that cannot be used, status 3 for a command that could
    // not do its work.
    r = run({"log"});
    EXPECT_EQ(r.status, 2);
    r = run({"log", "missing"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
}

TEST_F(HistoryCommandLine, LogMarksTheBlockThatTheCheckpointSigns) {
    ASSERT_EQ(run({"signkeys"}).status, 0);
    ASSERT_EQ(run({"checkpoint", "demo"}).status, 0);
    ToolRun r = run({"log", "demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The final line feed is taken off so that the mark joins the last line: the checkpoint was
    // made for block 2, the last block.
    EXPECT_EQ(r.out, k_log_lines.substr(0, k_log_lines.size() - 1) + "\tcheckpoint\n");

    // A checkpoint that the trusted key did not sign marks nothing and counts as validate counts it.
    ASSERT_EQ(run({"signkeys", "--force"}).status, 0);
    // The forced signkeys replaced the key pair, while the checkpoint still carries the old key's
    // signature. The blocks themselves are good, so the status of 1 comes from the checkpoint
    // alone.
    r = run({"log", "demo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, k_log_lines);
    EXPECT_EQ(r.err.rfind("quillfen: ", 0), 0u) << r.err;
}

TEST_F(HistoryCommandLine, ExtractBlockTakesTheNumberInEveryForm) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // the file written
        std::string csv;
    };
    // Extraction ends every record with a carriage return and line feed, even though this snapshot
    // has no line end in the ledger.
    const std::string first = "Create Your New CSV Content Here\r\n";
    const std::string second = "id,name\r\n1,caf\xc3\xa9\r\n";
    // With two blocks, -1 is block 2 and -2 is block 1. The value may be a separate argument,
    // follow an equals sign, or be attached to the short option as in -b-2, and it must not be
    // taken for an option because of its minus sign. A shortened long option, --bl, is accepted
    // too.
    const std::vector<Case> cases = {
        {{"extract", "demo", "--block", "1"}, "demo.csv", first},
        {{"extract", "demo", "--block", "-1"}, "demo.csv", second},
        {{"extract", "demo", "--block=-2"}, "demo.csv", first},
        {{"extract", "demo", "-b", "-1"}, "demo.csv", second},
        {{"extract", "demo", "-b-2"}, "demo.csv", first},
        {{"extract", "demo", "--bl", "2", "-o", "old.csv"}, "old.csv", second},
        {{"extract", "demo", "-b", "1", "--outfile=outfile.csv"}, "outfile.csv", first},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, k_extracted);
        EXPECT_EQ(slurp(dir.file(c.file)), c.csv) << c.args.back();
        // Several cases write demo.csv, so it is removed here; otherwise a case that wrote nothing
        // could pass on the file of the one before.
        std::remove(dir.file(c.file).c_str());
    }
    // Without --block, --outfile is extract's too: the working CSV is left alone.
    spit(dir.file("demo.csv"), "mine");
    // With no block named, the last one is extracted.
    const ToolRun r = run({"extract", "demo", "-o", "other.csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(dir.file("other.csv")), second);
    EXPECT_EQ(slurp(dir.file("demo.csv")), "mine");
}

TEST_F(HistoryCommandLine, BadBlockValuesFailBeforeAnyFileIsTouched) {
    spit(dir.file("demo.csv"), "mine");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Zero and text that is no number are refused as arguments, before the ledger matters. Numbers
    // outside 1 to 2 and -1 to -2 are well formed and fail against the ledger's block count. A
    // number too large for 64 bits is held at the greatest signed value, 9223372036854775807, and
    // so fails as out of range, not as malformed.
    const std::vector<Case> cases = {
        {{"extract", "demo", "--block", "0"}, "--block 0 names no block: blocks count from 1, or from -1 for the last"},
        {{"extract", "demo", "--block", "x"},
         "--block takes a block number, 1 for the first block or -1 for the last, not 'x'"},
        {{"extract", "demo", "--block=--1"},
         "--block takes a block number, 1 for the first block or -1 for the last, not '--1'"},
        {{"extract", "demo", "--block=+1"},
         "--block takes a block number, 1 for the first block or -1 for the last, not '+1'"},
        {{"extract", "demo", "--block", "3"}, "cannot extract block 3 of 'demo.qfl': the ledger has 2 blocks"},
        {{"extract", "demo", "--block", "99999999999999999999999"},
         "cannot extract block 9223372036854775807 of 'demo.qfl': the ledger has 2 blocks"},
        {{"diff", "demo", "--block=-3"}, "cannot diff block -3 of 'demo.qfl': the ledger has 2 blocks"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        // A block value that is no number is a usage error: the usage line, then the fault.
        const bool usage = c.error.starts_with("--block");
        // The expected message decides the status: one that starts with "--block" goes with 2 and
        // a usage line, the others with 3 and no usage line.
        EXPECT_EQ(r.status, usage ? 2 : 3) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with("quillfen: error: " + c.error + "\n")) << r.err;
        EXPECT_EQ(r.err.starts_with("usage: quillfen "), usage) << r.err;
    }
    // An extract that went ahead would have replaced this text, so finding it intact shows that
    // the refusal came before any writing.
    EXPECT_EQ(slurp(dir.file("demo.csv")), "mine");
    EXPECT_EQ(slurp(dir.file("demo.qfl")), k_two_block_file);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

TEST_F(HistoryCommandLine, DiffExitsAsDiffDoes) {
    // A block is compared with the one before it, and status 1 means that differences were found.
    ToolRun r = run({"diff", "demo", "-b", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "--- demo.qfl block 1\tThu Jan  2 03:04:05 2025 UTC\n"
              "+++ demo.qfl block 2\tThu Jan  2 03:05:00 2025 UTC\n"
              "@@ -1 +1,2 @@\n-Create Your New CSV Content Here\n+id,name\n+1,caf\xc3\xa9\n");
    // The quotes, the line ends and the missing final line end differ from the snapshot's bytes,
    // but the records are the same, so diff finds nothing and exits with 0.
    spit(dir.file("demo.csv"), "\"id\",name\r\n1,caf\xc3\xa9");
    r = run({"diff", "demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Without --block, the working CSV is one side of the comparison, so its absence is a failure
    // that names the file.
    std::remove(dir.file("demo.csv").c_str());
    r = run({"diff", "demo"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("demo.csv"), std::string::npos);
    EXPECT_EQ(run({"diff"}).status, 2);
}

TEST_F(HistoryCommandLine, UpdateMessageBecomesTheCommentOrIsRefused) {
    spit(dir.file("demo.csv"), "a\n");
    const std::string thousand(1000, 'x');
    // A thousand two-byte letters make 2000 bytes. This message is accepted while 1001 one-byte
    // letters are refused, which shows that the limit counts characters and not bytes.
    std::string thousand_wide;
    for (int i = 0; i < 1000; ++i) {
        thousand_wide += "\xc3\xa9";
    }
    struct Case {
        std::vector<std::string> args;
        std::string comment;  // empty: refused
    };
    // A message is refused if it holds " | " or begins with "| ", because the digest could then
    // not tell where one text ends and the next begins. A bar without those spaces, or at the very
    // end, is allowed. Control characters, invalid UTF-8 and more than 1000 characters are refused
    // as well.
    const std::vector<Case> cases = {
        {{"update", "demo", "-m", "fixed the totals"}, "fixed the totals"},
        {{"update", "demo", "--message=a|b, \"c\" <d>"}, "a|b, \"c\" <d>"},
        {{"update", "demo", "-m", ""}, ""},
        {{"update", "demo", "-m", thousand}, thousand},
        {{"update", "demo", "-m", thousand_wide}, thousand_wide},
        {{"update", "demo", "-m", "a | b"}, "!"},
        {{"update", "demo", "-m", "| after the snapshot"}, "!"},
        {{"update", "demo", "-m", "| "}, "!"},
        {{"update", "demo", "-m", "|after the snapshot"}, "|after the snapshot"},
        {{"update", "demo", "-m", "before the time |"}, "before the time |"},
        {{"update", "demo", "-m", "|"}, "|"},
        {{"update", "demo", "-m", "bell\x07"}, "!"},
        {{"update", "demo", "-m", thousand + "y"}, "!"},
        {{"update", "demo", "-m", "bad\xff"}, "!"},
    };
    for (const Case& c : cases) {
        // Read anew for each case, because every accepted message adds a block, even though the
        // working CSV stays the same.
        const std::string before = slurp(dir.file("demo.qfl"));
        const ToolRun r = run(c.args);
        // "!" marks a message that must be refused with the ledger unchanged. An empty string is
        // an expected comment like the others: the update succeeds and log shows an empty last
        // column.
        if (c.comment == "!") {
            EXPECT_EQ(r.status, 3) << c.args.back();
            EXPECT_EQ(r.err.rfind("quillfen: error: cannot update ledger: the message ", 0), 0u) << r.err;
            EXPECT_EQ(slurp(dir.file("demo.qfl")), before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const ToolRun log = run({"log", "demo"});
        EXPECT_EQ(log.status, 0);
        // The output ends with a line feed, so the search starts one character before it and finds
        // the end of the line before the last.
        const std::string last = log.out.substr(log.out.rfind('\n', log.out.size() - 2) + 1);
        EXPECT_EQ(last.substr(last.rfind('\t') + 1), c.comment + "\n");
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

// The report's "Encryption key" row: the size of the last snapshot's encrypted cells and whether the
// public key file has it, named by its fingerprint, and the key that verified the checkpoint, or the
// key id its signature names; file names escaped; "none" with neither.
TEST_F(HistoryCommandLine, ReportNamesTheKeysOfTheCellsAndOfTheCheckpoint) {
    // Runs report with the given options added and returns the markup inside the key cell, so that
    // each case compares the whole row.
    const auto key_row = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"report", "demo", "-o", "r.html"});
        const ToolRun r = run(args);
        EXPECT_LE(r.status, 1) << r.err;  // 1: a checkpoint that does not verify counts one error
        const std::string page = slurp(dir.file("r.html"));
        const std::string open = "<td id=\"key-id\">";
        const std::size_t from = page.find(open) + open.size();
        return page.substr(from, page.find("</td>", from) - from);
    };
    EXPECT_EQ(key_row({}), "none");

    ASSERT_EQ(run({"signkeys"}).status, 0);
    ASSERT_EQ(run({"checkpoint", "demo"}).status, 0);
    // The expected fingerprint is worked out from the key file that signkeys wrote, as each run
    // makes a new pair.
    const std::string signer = qf::signing_key_sha256(qf::read_signing_public_key(dir.file("signing.qfp")).get());
    const std::string checkpoint = "<div>checkpoint: Ed25519 sha256:" + signer + " (signing.qfp)</div>";
    EXPECT_EQ(key_row({}), checkpoint) << "a plain snapshot has no cells' key";

    const std::string pair_a = test_data("pair_a/public.qfp");
    const std::string small = test_data("small/public_512.qfp");
    // One cell is encrypted and the others stay plain, which is enough for the report to give a
    // size for the cells' key.
    spit(dir.file("demo.csv"), "id,card\n1," + qf::encrypt_text(pair_a, "4111", {}) + "\n2,plain\n");
    ASSERT_EQ(run({"update", "demo", "-pbkf", pair_a}).status, 0);
    // A second signing pair, in its own directory, gives the last case a valid key that did not
    // sign the checkpoint.
    ASSERT_EQ(run({"signkeys"}, "other").status, 0);
    spit(dir.file("x<b>.qfp"), "not a key");
    const auto fingerprint = [](const std::string& path) {
        return qf::public_key_fingerprint(qf::read_rsa_key(path).get());
    };
    // Eight hex digits and the terminating zero. The id depends on the name "quillfen" as well as
    // on the key's bytes, so both must match what the checkpoint command used.
    char note_id[9];
    std::snprintf(note_id, sizeof note_id, "%08x",
                  static_cast<unsigned>(qf::ed25519_key_id(
                      "quillfen", qf::ed25519_public_bytes(qf::read_signing_public_key(dir.file("signing.qfp")).get()))));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string row;
    };
    // The ledger stays the same and only the options vary. The checkpoint was made before the last
    // update and still verifies, so it need not cover the newest block. When the offered key does
    // not verify it, the row gives the id of the key that signed, taken from the signature, and
    // not that of the offered key.
    const std::vector<Case> cases = {
        {"no public key file", {}, "<div>cells: 4096-bit RSA; no public.qfp to name the key</div>" + checkpoint},
        {"the key the cells were made for",
         {"-pbkf", pair_a},
         "<div>cells: 4096-bit RSA, the size of " + pair_a + ", sha256:" + fingerprint(pair_a) + "</div>" +
             checkpoint},
        {"a key of another size",
         {"-pbkf", small},
         "<div>cells: 4096-bit RSA, not the size of " + small + " (512-bit), sha256:" + fingerprint(small) +
             "</div>" + checkpoint},
        {"a file that is no key, its name escaped",
         {"-pbkf", "x<b>.qfp"},
         "<div>cells: 4096-bit RSA; x&lt;b&gt;.qfp is not a key that can name it</div>" + checkpoint},
        {"a checkpoint that another key does not verify",
         {"-pbkf", pair_a, "--checkpointkey", "other/signing.qfp"},
         "<div>cells: 4096-bit RSA, the size of " + pair_a + ", sha256:" + fingerprint(pair_a) +
             "</div><div>checkpoint: not verified; its signature names key id " + note_id + "</div>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_row(c.args), c.row) << c.what;
    }
}

}  // namespace
