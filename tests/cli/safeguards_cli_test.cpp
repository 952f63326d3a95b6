// What no command may do to the user's files, through the built binary: refusals leave every file
// as it was (bytes and mode), outputs go where -o says, and silent outcomes are said.
#include "support/cases.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qftest;

namespace {

// Every run of a Project uses this fixed time, because the row about a bad block expects the
// block's time and the start of its digests word for word.
const RunOptions k_clock{"2025-01-02 03:04:05", ""};

// Each entry of a directory: its bytes (a link: its target; a directory: nothing) and its mode.
std::map<std::string, std::string> files_of(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : list_dir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // Reads the entry itself rather than what a link points to, so replacing a link with a
        // file, or the reverse, shows as a change. The structure starts zeroed, so a failed call
        // leaves mode 0.
        lstat(path.c_str(), &st);
        std::string content;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            // readlink adds no terminating null, so the length it returned sets the end of the
            // string; a failure, -1, counts as length 0.
            content = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            content = slurp(path);
        }
        // Mode and content share one string, so comparing two maps covers names, modes and bytes
        // together. The mode is printed in decimal with its file type bits: a regular file with
        // mode 0600 starts with "33152:".
        files[name] = std::to_string(st.st_mode) + ":" + content;
    }
    return files;
}

// A project "demo" in a scratch directory: the fixture key pair, and a ledger of two blocks whose
// second snapshot holds one encrypted cell, made from the table the user had before init.
struct Project {
    TempDir dir;
    // The encrypted cell without the newline that encrypt prints after it. It is kept so that a
    // later table can repeat exactly the same cell.
    std::string card;

    Project() {
        copy_file(test_data("pair_a/public.qfp"), dir.file("public.qfp"));
        copy_file(test_data("pair_a/secret.qfs"), dir.file("secret.qfs"));
        chmod(dir.file("secret.qfs").c_str(), 0600);
        card = must({"encrypt", "-t", "4111"}).out;
        card.pop_back();
        // The table has to exist before init runs, because the checks below show that init says it
        // kept the file and leaves its bytes alone.
        spit(dir.file("demo.csv"), "id,card\n1," + card + "\n");
        const ToolRun init = must({"init", "demo"});
        EXPECT_EQ(init.err, "quillfen: kept the working CSV 'demo.csv', which the first update records\n");
        EXPECT_EQ(slurp(dir.file("demo.csv")), "id,card\n1," + card + "\n");
        must({"update", "demo"});
    }

    ToolRun run(const std::vector<std::string>& args) const { return run_tool(args, dir.path, k_clock); }

    // GoogleTest's fatal assertions work only in functions that return void, so a failed command
    // here marks the test as failed and the run goes on. The message names the first argument, so
    // args must not be empty.
    ToolRun must(const std::vector<std::string>& args) const {
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
        return r;
    }
};

struct RefusalCase {
    const char* name;
    std::function<void(Project&)> prepare;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> added;  // files the refusal writes beside the kept ones
};
using qftest::PrintTo;

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, SaysWhyAndLeavesEveryFileAsItWas) {
    const RefusalCase& c = GetParam();
    Project project;
    c.prepare(project);
    // Taken after the preparation, so that only what the refused command does can count as a
    // change.
    const std::map<std::string, std::string> before = files_of(project.dir.path);
    const ToolRun r = project.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Faults in the command line print the usage first, and the rows hold only the part from the
    // error line on. The search finds the newline before that line and the + 1 steps over it. If
    // there is no such line, npos + 1 is 0, and the whole text is compared and shown.
    EXPECT_EQ(r.err.substr(r.err.starts_with("usage: ") ? r.err.find("\nquillfen: ") + 1 : 0), c.err);
    std::map<std::string, std::string> after = files_of(project.dir.path);
    for (const std::string& name : c.added) {
        // Does two things at once: a result of 1 proves that the file was written, and removing it
        // lets the remaining files be compared with the earlier state as they are.
        EXPECT_EQ(after.erase(name), 1u) << name;
    }
    EXPECT_EQ(after, before);
}

const auto nothing = [](Project&) {};

void sign(Project& p) {
    p.must({"signkeys"});
    p.must({"checkpoint", "demo"});
}

// An older package: packed at two blocks, then the local ledger grows a third.
void pack_then_update(Project& p) {
    p.must({"pack", "demo"});
    spit(p.dir.file("demo.csv"), "id,card\n2,x\n");
    p.must({"update", "demo"});
}

// A package whose first block was altered; the local ledger stays sound.
void pack_altered(Project& p) {
    const std::string sound = slurp(p.dir.file("demo.qfl"));
    std::string altered = sound;
    // The text replaced is 11 characters long. If the ledger did not contain it, replace would
    // throw, so the row cannot pass with an unaltered block.
    altered.replace(altered.find("Create Your"), 11, "Edit Your");
    spit(p.dir.file("demo.qfl"), altered);
    p.must({"pack", "demo"});
    // Has to follow the pack: the package then holds the altered chain while the project has its
    // sound ledger back, which the refusal must keep.
    spit(p.dir.file("demo.qfl"), sound);
}

// The checkpoint's file has a name so long that no temporary can be made beside it.
void checkpoint_unwritable(Project& p) {
    sign(p);
    // A name of 250 bytes still fits the usual limit of 255, but a temporary name that adds more
    // than five bytes to it does not.
    const std::string long_name(250, 'c');
    std::rename(p.dir.file("demo.qfc").c_str(), p.dir.file(long_name).c_str());
    // The usual name becomes a relative link to the long one, so the checkpoint can still be
    // reached as demo.qfc while its real file is the one with the long name.
    symlink(long_name.c_str(), p.dir.file("demo.qfc").c_str());
}

const std::string k_kept_pair = " (give --force to replace the pair)\n";

// Status 2 marks a fault in the command line, 3 a refusal or a failed write, and 1 an unpacked
// ledger with errors. One file of a key pair is enough to stop makekeys, as the row without
// secret.qfs shows. In the older-chain row the package has 2 blocks and the ledger 3, so replacing
// it would lose the third; the unpacked chain goes to a file beside it, which the row lists as
// added.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalCase{"init_over_a_ledger", nothing, {"init", "demo"}, 3, "",
                    "quillfen: error: cannot initialize project 'demo': its ledger 'demo.qfl' exists, with the "
                    "project's history; remove it first to start anew\n", {}},
        RefusalCase{"makekeys_over_a_pair", nothing, {"makekeys"}, 3, "",
                    "quillfen: error: cannot write a new key pair: 'secret.qfs' exists, and every value encrypted "
                    "for its pair could no longer be decrypted" + k_kept_pair, {}},
        RefusalCase{"makekeys_over_a_public_key",
                    [](Project& p) { std::remove(p.dir.file("secret.qfs").c_str()); }, {"makekeys"}, 3, "",
                    "quillfen: error: cannot write a new key pair: 'public.qfp' exists, and every value encrypted "
                    "for its pair could no longer be decrypted" + k_kept_pair, {}},
        RefusalCase{"signkeys_over_a_pair", sign, {"signkeys"}, 3, "",
                    "quillfen: error: cannot write a new key pair: 'signing.qfs' exists, and every checkpoint signed "
                    "with its pair would no longer verify" + k_kept_pair, {}},
        RefusalCase{"signkeys_private_key_is_a_directory",
                    [](Project& p) {
                        p.must({"signkeys"});
                        std::remove(p.dir.file("signing.qfs").c_str());
                        // A file cannot be renamed over a directory, so even --force fails here.
                        // The comparison of all files then shows that the rest of the pair was not
                        // replaced either. The old key is removed first because mkdir fails on a
                        // name in use.
                        mkdir(p.dir.file("signing.qfs").c_str(), 0700);
                    },
                    {"signkeys", "--force"}, 3, "",
                    "quillfen: error: cannot replace signing private key 'signing.qfs': Is a directory\n", {}},
        RefusalCase{"update_whose_checkpoint_cannot_be_written", checkpoint_unwritable, {"update", "demo"}, 3, "",
                    "quillfen: error: cannot create checkpoint 'demo.qfc': File name too long\n", {}},
        RefusalCase{"unknown_command", nothing, {"updte", "demo"}, 2, "",
                    "quillfen: error: unknown command 'updte'; did you mean 'update'?\n", {}},
        RefusalCase{"missing_target", nothing, {"extract", "-o", "-"}, 2, "",
                    "quillfen: error: missing target: 'extract' needs a project name, as in 'quillfen extract "
                    "demo'\n", {}},
        RefusalCase{"unpack_of_an_older_chain", pack_then_update, {"unpack", "demo"}, 3, "",
                    "quillfen: error: kept 'demo.qfl': the unpacked chain of 2 blocks does not begin with its 3 "
                    "blocks; it was written to 'demo.qfl.unpacked'\n",
                    {"demo.qfl.unpacked"}},
        RefusalCase{"unpack_of_a_chain_with_a_bad_block", pack_altered, {"unpack", "demo"}, 1,
                    "The Quillfen has been validated with 1 errors\n",
                    "quillfen: block 1 (Thu Jan  2 03:04:05 2025 UTC): stored digest 0414748fa886..., recomputed "
                    "f92767c0047a...\n"
                    "quillfen: kept 'demo.qfl': the unpacked ledger has errors; it was written to "
                    "'demo.qfl.unpacked'\n",
                    {"demo.qfl.unpacked"}}),
    case_name);

TEST(Unpack, ReplacesALedgerThatItsChainExtends) {
    Project p;
    const std::string older = slurp(p.dir.file("demo.qfl"));
    spit(p.dir.file("demo.csv"), "id,card\n2,x\n");
    p.must({"update", "demo"});
    const std::string newer = slurp(p.dir.file("demo.qfl"));
    p.must({"pack", "demo"});
    // The package holds three blocks. The older ledger has the first two of them and the newer one
    // all three, so both are beginnings of the unpacked chain and are replaced without a message.
    for (const std::string& local : {older, newer}) {
        spit(p.dir.file("demo.qfl"), local);
        const ToolRun r = p.must({"unpack", "demo"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(p.dir.file("demo.qfl")), newer);
        EXPECT_EQ(slurp(p.dir.file("demo.csv")), "id,card\r\n2,x\r\n");
        EXPECT_FALSE(exists(p.dir.file("demo.qfl.unpacked")));
    }
}

TEST(Extract, WritesWhereOutfileSays) {
    Project p;
    const std::string working = slurp(p.dir.file("demo.csv"));
    const std::string plain = "id,card\r\n1,4111\r\n";
    const std::string line = "The csv has been extracted to the current directory with 0 errors\n";
    ToolRun r = p.must({"extract", "demo", "-o", "copy.csv"});
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(slurp(p.dir.file("copy.csv")), plain);
    EXPECT_EQ(slurp(p.dir.file("demo.csv")), working);

    // -o - is standard output; the report line then goes to standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", "demo", "-o", "-"}, {"extract", "demo", "--block", "2", "-o", "-"},
          {"decrypt_csv", "-i", "demo.csv", "-o", "-"}}) {
        r = p.must(args);
        EXPECT_EQ(r.out, plain) << args.front();
        // Both extract forms print a report line, which must not mix with the table on standard
        // output; decrypt_csv prints none, so its standard error stays empty.
        EXPECT_EQ(r.err, args.front() == "extract" ? line : "") << args.front();
    }
    EXPECT_FALSE(exists(p.dir.file("-")));
    EXPECT_EQ(slurp(p.dir.file("demo.csv")), working);
}

TEST(CellsLeftEncrypted, AreCountedOnceWithTheKeyFile) {
    Project p;
    const std::string other = test_data("pair_b/secret.qfs");
    const std::string missing = "quillfen: 1 cell stays encrypted: the private key file 'none.qfs' cannot be read\n";
    const std::string wrong = "quillfen: 1 cell stays encrypted: the private key in '" + other + "' fits none of them\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    char fresh_mode[8];
    // The mode a newly created file gets under the current umask: with a umask of 022 this gives
    // 0644. The message about narrowing a.csv names it as the earlier mode.
    std::snprintf(fresh_mode, sizeof fresh_mode, "%04o", 0666 & ~current_umask());
    // The order matters, because the rows run one after another in the same project. The first
    // creates a.csv with the ordinary mode, the next ones leave nothing decrypted in it, and the
    // row before the last is the first to narrow it. Block 1 has no encrypted cell, so even the
    // wrong key gives no message there, while block 2 counts one.
    const std::vector<Case> cases = {
        {{"extract", "demo", "-o", "a.csv", "-skf", "none.qfs"}, 0, missing},
        {{"extract", "demo", "-o", "a.csv", "-skf", other}, 0, wrong},
        {{"extract", "demo", "-b", "2", "-o", "a.csv", "-skf", other}, 0, wrong},
        {{"extract", "demo", "-b", "1", "-o", "a.csv", "-skf", other}, 0, ""},
        {{"diff", "demo", "-b", "2", "-skf", other}, 1, wrong},
        {{"decrypt_csv", "-i", "demo.csv", "-skf", "none.qfs"}, 0, missing},
        // The first output that holds a decrypted value narrows a.csv's mode, once.
        {{"extract", "demo", "-o", "a.csv"}, 0,
         std::string("quillfen: 'a.csv' holds decrypted values, so it is now owner-only (mode 0600, was ") + fresh_mode + ")\n"},
        {{"extract", "demo", "-o", "a.csv"}, 0, ""},
    };
    for (const Case& c : cases) {
        const ToolRun r = p.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
        EXPECT_EQ(r.err, c.err) << c.args.front() << " " << c.args.back();
    }
    EXPECT_EQ(slurp(p.dir.file("a.csv")), "id,card\r\n1,4111\r\n");
}

// An HTML report is owner-only exactly when it shows a decrypted cell.
TEST(DecryptedOutput, ReportIsPrivateOnlyWhenItShowsADecryptedValue) {
    Project p;
    p.must({"report", "demo", "-o", "sealed.html", "-skf", "none.qfs"});
    EXPECT_EQ(mode_of(p.dir.file("sealed.html")), 0666 & ~current_umask());
    spit(p.dir.file("open.html"), "old");
    // Set explicitly so that the expected "was 0644" does not depend on the umask.
    chmod(p.dir.file("open.html").c_str(), 0644);
    const ToolRun r = p.must({"report", "demo", "-o", "open.html"});
    EXPECT_EQ(mode_of(p.dir.file("open.html")), 0600u);
    EXPECT_NE(r.err.find("'open.html' holds decrypted values, so it is now owner-only (mode 0600, was 0644)"),
              std::string::npos)
        << r.err;
    // Proves that the report does show the decrypted cell, without which the narrowed mode would
    // say nothing.
    EXPECT_NE(slurp(p.dir.file("open.html")).find("4111"), std::string::npos);
}

TEST(Update, SaysWhenTheSnapshotIsTheLastOneAgain) {
    Project p;
    const ToolRun r = p.must({"update", "demo"});
    EXPECT_EQ(r.out, "The ledgerv has been updated with 0 errors\n");
    EXPECT_EQ(r.err, "quillfen: 'demo.csv' holds the last snapshot unchanged; the new block records it again\n");
    EXPECT_EQ(p.must({"log", "demo"}).out.find("\n3\t") != std::string::npos, true);
    // Repeats the recorded row with the same encrypted cell and adds a second one. The table now
    // differs from the last snapshot, so the message must not appear.
    spit(p.dir.file("demo.csv"), "id,card\n1," + p.card + "\n2,\n");
    EXPECT_EQ(p.must({"update", "demo"}).err, "");
}

TEST(Update, ARetryAfterAFailedCheckpointAddsOneBlock) {
    Project p;
    checkpoint_unwritable(p);
    EXPECT_EQ(p.run({"update", "demo"}).status, 3);
    // Undoes the preparation: the link goes and the real checkpoint gets its usual short name
    // back, so the retry can write beside it.
    std::remove(p.dir.file("demo.qfc").c_str());
    std::rename(p.dir.file(std::string(250, 'c')).c_str(), p.dir.file("demo.qfc").c_str());
    p.must({"update", "demo"});
    const std::string log = p.must({"log", "demo"}).out;
    EXPECT_NE(log.find("\n3\t"), std::string::npos) << log;
    // The project starts with two blocks, so the retry must add the third. A fourth would mean
    // that the failed run had left its block in the ledger.
    EXPECT_EQ(log.find("\n4\t"), std::string::npos) << log;
    EXPECT_EQ(p.must({"validate", "demo"}).err, "");
}

}  // namespace
