// The attacks that a user's trust records stop: an attacker who can write the project's directory
// but holds no key strips, rolls back, re-keys or swaps a checkpointed ledger.
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using qftest::run_tool;
using qftest::slurp;
using qftest::spit;

// Each test starts from a small project whose history its owner has already signed, then alters
// files and checks what the tool says and leaves behind. The project lives in dir and what the
// tool remembers about it lives in state, so a test can spoil one while the other stays intact.
// state_home() is not a member of the fixture: SetUp points it at the new state directory before
// each test, which is why tests that redirect it need not put it back.
class TrustTest : public testing::Test {
protected:
    // The order matters. state_home() must be set before the first run, or the pin would be
    // recorded elsewhere, and the keys must exist before checkpoint can sign. The copies are taken
    // before update(), so by the end they are one block behind the record. Because signing.qfs is
    // at hand, update signs too: block 1 from init and block 2 with Dune both end up covered.
    void SetUp() override {
        qftest::state_home() = state.path;
        ASSERT_EQ(tool({"signkeys"}).status, 0);
        ASSERT_EQ(tool({"init", "demo"}, "2025-01-02 03:04:05").status, 0);
        const qftest::ToolRun first = tool({"checkpoint", "demo"});
        ASSERT_EQ(first.status, 0) << first.err;
        // The state directory is fresh, so this first checkpoint is the run that pins the key, and
        // it has to say so.
        EXPECT_NE(first.err.find("quillfen: pinned the checkpoint key sha256:"), std::string::npos) << first.err;
        one_block_ledger = slurp(dir.file("demo.qfl"));
        one_block_checkpoint = slurp(dir.file("demo.qfc"));
        update("title\nDune\n");
    }

    // Runs in dir, so relative names in args, such as demo.html, end up there.
    qftest::ToolRun tool(const std::vector<std::string>& args, const std::string& faketime = {}) {
        return run_tool(args, dir.path, {faketime, {}});
    }

    // Appends one block per changed text, which is how later tests arrive at block 3. A failed
    // ASSERT returns from this helper only, so the failure is recorded but the calling test
    // carries on.
    void update(const std::string& csv) {
        spit(dir.file("demo.csv"), csv);
        const qftest::ToolRun run = tool({"update", "demo"});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // Runs `args`, which must fail with `status` and `message` on standard error, leaving the ledger as it was.
    void expect_refused(const std::vector<std::string>& args, int status, const std::string& message) {
        // Read at the time of the call, so the comparison is with the ledger as the test has
        // altered it, not as SetUp left it. Other files are not compared; tests that care about
        // the checkpoint, a report or the editor check those themselves.
        const std::string before = slurp(dir.file("demo.qfl"));
        const qftest::ToolRun run = tool(args);
        EXPECT_EQ(run.status, status) << args[0] << ": " << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << args[0] << ": " << run.err;
        EXPECT_EQ(slurp(dir.file("demo.qfl")), before) << args[0];
    }

    qftest::TempDir dir;
    qftest::TempDir state;
    // A matching ledger and checkpoint from when there was one block. Both are genuine and signed
    // with the pinned key, merely out of date.
    std::string one_block_ledger;
    std::string one_block_checkpoint;
};

TEST_F(TrustTest, TheOwnersRunsAgreeAndPinOnlyOnce) {
    const qftest::ToolRun validate = tool({"validate", "demo"});
    EXPECT_EQ(validate.status, 0);
    // An empty standard error shows that the pin notice from SetUp is not repeated and that no
    // warning is raised on an untouched project.
    EXPECT_EQ(validate.err, "");
    EXPECT_EQ(tool({"log", "demo"}).status, 0);
}

// The record in state remembers that a checkpoint existed, so its absence counts as a finding and
// not as a project that was never signed. validate reports the finding with status 1, while the
// commands that would go on to use the ledger stop with 3.
TEST_F(TrustTest, AStrippedCheckpointIsMissedByEveryCommand) {
    ASSERT_EQ(unlink(dir.file("demo.qfc").c_str()), 0);
    expect_refused({"validate", "demo"}, 1, "quillfen: the checkpoint is missing");
    expect_refused({"log", "demo"}, 3, "the checkpoint is missing");
    expect_refused({"extract", "demo"}, 3, "the checkpoint is missing");
    expect_refused({"update", "demo"}, 3, "the checkpoint is missing");
    expect_refused({"checkpoint", "demo"}, 3, "the checkpoint is missing");
    // checkpoint must not quietly write a new file here, since that would hide the loss.
    EXPECT_FALSE(qftest::exists(dir.file("demo.qfc")));
}

// The old pair agrees with itself and carries a good signature, so nothing in the project
// directory gives it away. The record has seen two blocks and this ledger has one, and that
// difference is what gets reported.
TEST_F(TrustTest, AnOldLedgerPutBackWithItsOldCheckpointIsARollBack) {
    spit(dir.file("demo.qfl"), one_block_ledger);
    spit(dir.file("demo.qfc"), one_block_checkpoint);
    expect_refused({"validate", "demo"}, 1, "the ledger was rolled back");
    expect_refused({"update", "demo"}, 3, "the ledger was rolled back");
    // --accept is consent to sign new blocks, not to forget recorded ones.
    expect_refused({"checkpoint", "demo", "--accept"}, 3, "the ledger was rolled back");
}

TEST_F(TrustTest, UnsignedBlocksNeedAccept) {
    // With signing.qfs out of the way, update still appends block 3 but cannot sign it, so the
    // checkpoint stays at block 2. Moving the key back then creates the case under test: a key
    // ready to sign a block that nobody has vouched for.
    ASSERT_EQ(rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str()), 0);
    update("title\nEmma\n");
    ASSERT_EQ(rename(dir.file("away.qfs").c_str(), dir.file("signing.qfs").c_str()), 0);
    expect_refused({"checkpoint", "demo"}, 3, "it would sign block 3, which no checkpoint you checked covers");
    // New text gives update something to append. Signing that block would also cover block 3, so
    // it is refused just as checkpoint is.
    spit(dir.file("demo.csv"), "title\nPersuasion\n");
    expect_refused({"update", "demo"}, 3, "it would sign block 3, which no checkpoint you checked covers");
    const qftest::ToolRun accepted = tool({"checkpoint", "demo", "--accept"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    // The refused update left Persuasion in demo.csv alone, so validate is expected to pass
    // although the CSV is ahead of the ledger.
    EXPECT_EQ(tool({"validate", "demo"}).status, 0);
}

// edit and rekey append as update does, and report reads as log does: blocks that no checked
// checkpoint covered are signed only with --accept (edit asks before its editor runs), and a
// stripped checkpoint stops each of them with nothing written.
TEST_F(TrustTest, EditRekeyAndReportAnswerToTheRecordAsUpdateDoes) {
    const std::string runtime = state.file("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    spit(dir.file("editor.sh"), "#!/bin/sh\ntouch '" + dir.file("editor-ran") + "'\necho Emma >> \"$1\"\n");
    ASSERT_EQ(chmod(dir.file("editor.sh").c_str(), 0700), 0);
    // These are set in the environment of the test process itself, so they are removed at the end
    // to keep them from later tests.
    setenv("VISUAL", dir.file("editor.sh").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string secret_a = qftest::test_data("pair_a/secret.qfs");
    const std::vector<std::string> edit = {"edit", "demo", "-skf", secret_a, "-pbkf",
                                           qftest::test_data("pair_a/public.qfp")};
    const std::vector<std::string> rekey = {"rekey", "demo", "-skf", secret_a, "-pbkf",
                                            qftest::test_data("pair_b/public.qfp")};
    ASSERT_EQ(rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str()), 0);
    update("title\nEmma\n");
    ASSERT_EQ(rename(dir.file("away.qfs").c_str(), dir.file("signing.qfs").c_str()), 0);
    for (const auto& args : {edit, rekey}) {
        expect_refused(args, 3, "it would sign block 3, which no checkpoint you checked covers");
    }
    // The refusal has to come before the editor starts, or the user would type changes that are
    // then thrown away.
    EXPECT_FALSE(qftest::exists(dir.file("editor-ran")));
    std::vector<std::string> accepted = edit;
    accepted.push_back("--accept");
    const qftest::ToolRun run = tool(accepted);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(qftest::exists(dir.file("editor-ran")));
    EXPECT_EQ(tool({"validate", "demo"}).status, 0);

    ASSERT_EQ(unlink(dir.file("demo.qfc").c_str()), 0);
    // The accepted edit left the marker behind. Unless it is removed, the check after the next
    // refusals could not tell an old run from a new one.
    ASSERT_EQ(unlink(dir.file("editor-ran").c_str()), 0);
    for (const auto& args : {edit, rekey}) {
        expect_refused(args, 3, "the checkpoint is missing");
    }
    EXPECT_FALSE(qftest::exists(dir.file("editor-ran")));
    expect_refused({"report", "demo", "-o", "demo.html"}, 3, "the checkpoint is missing");
    EXPECT_FALSE(qftest::exists(dir.file("demo.html")));
    unsetenv("VISUAL");
    unsetenv("XDG_RUNTIME_DIR");
}

// extract --block checks what it reads: a bad block within the signed history is refused with
// nothing written, a bad block after it is named and counted.
TEST_F(TrustTest, ExtractBlockChecksTheBlocksItReads) {
    // The key stays away for the whole test, so the signed history is blocks 1 and 2 while block
    // 3, with Emma, lies beyond it.
    ASSERT_EQ(rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str()), 0);
    update("title\nEmma\n");
    const std::string ledger = slurp(dir.file("demo.qfl"));
    // Returns a changed copy and leaves ledger pristine, so the cases do not build on each other.
    // The replacements have the same length as the originals, so nothing after them shifts. If the
    // text is absent, the EXPECT names it before replace() throws out_of_range.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = ledger;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string from, to, block;
        int status;
        std::string message;
    };
    // The first two cases damage block 2. Since it is signed, even a request for block 1 is
    // refused. The last two damage block 3: asking for it reports an error, while asking for block
    // 2 counts 0 errors because the damage lies after the block wanted.
    const std::vector<Case> cases = {
        {"signed block edited", "Dune", "Dusk", "2", 3, "broken chain: block 2 is bad, within the 2 blocks signed"},
        {"signed block edited, earlier one asked", "Dune", "Dusk", "1", 3, "broken chain: block 2 is bad"},
        {"unsigned block edited", "Emma", "Emmy", "3", 1, "with 1 errors"},
        {"unsigned block edited, earlier one asked", "Emma", "Emmy", "2", 0, "with 0 errors"},
    };
    for (const Case& c : cases) {
        spit(dir.file("demo.qfl"), edited(c.from, c.to));
        const qftest::ToolRun run = tool({"extract", "demo", "-b", c.block, "-o", "out.csv"});
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << c.what << ": " << run.out << run.err;
        // Status 1 still writes the output, with the bad block reported; only status 3 must leave
        // no file.
        EXPECT_EQ(qftest::exists(dir.file("out.csv")), c.status != 3) << c.what;
        if (c.status == 1) {
            EXPECT_NE(run.err.find("block 3"), std::string::npos) << c.what << ": " << run.err;
        }
        ::unlink(dir.file("out.csv").c_str());
    }
}

TEST_F(TrustTest, AnotherKeyIsRefusedUntilRepinned) {
    // The attacker's pair, made elsewhere, signs a rewritten ledger.
    qftest::TempDir attacker;
    qftest::TempDir attacker_state;
    // The other project is built under its own state directory. Otherwise its pin and history
    // would be recorded in the owner's state and the later checks would start from the wrong
    // memory.
    qftest::state_home() = attacker_state.path;
    ASSERT_EQ(run_tool({"signkeys"}, attacker.path).status, 0);
    // Name and faked time match the owner's init, unlike the swapped-ledger test, which fakes
    // another time and expects a different first block.
    ASSERT_EQ(run_tool({"init", "demo"}, attacker.path, {"2025-01-02 03:04:05", {}}).status, 0);
    spit(attacker.file("demo.csv"), "title\nForged\n");
    ASSERT_EQ(run_tool({"update", "demo"}, attacker.path).status, 0);
    ASSERT_EQ(run_tool({"checkpoint", "demo"}, attacker.path).status, 0);
    qftest::state_home() = state.path;
    // signing.qfs is deliberately not copied, so the owner's secret key now sits beside a foreign
    // public key.
    for (const char* name : {"demo.qfl", "demo.qfc", "signing.qfp"}) {
        spit(dir.file(name), slurp(attacker.file(name)));
    }
    // signing.qfs at hand does not fit signing.qfp: both are named.
    expect_refused({"validate", "demo"}, 3, "signing key 'signing.qfp' is not the public half of 'signing.qfs'");
    // Without a secret key there is no mismatched pair to report. The public key in the directory
    // fits the checkpoint, so the pin kept in state is what exposes the change.
    ASSERT_EQ(rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str()), 0);
    expect_refused({"validate", "demo"}, 1, ", not by the key pinned for this ledger");
    const qftest::ToolRun log = tool({"log", "demo"});
    EXPECT_EQ(log.status, 3);
    // log must not print a line about the checkpoint on standard output, where it could be read as
    // a confirmation.
    EXPECT_EQ(log.out.find("checkpoint"), std::string::npos) << log.out;
    // Even with the attacker's secret key, nothing signs the forgery.
    spit(dir.file("signing.qfs"), slurp(attacker.file("signing.qfs")));
    expect_refused({"update", "demo"}, 3, "not by the key pinned for this ledger");
    expect_refused({"checkpoint", "demo", "--accept"}, 3, "not by the key pinned for this ledger");
    // --repin takes the new key but still requires the recorded history: the rewrite stays refused.
    expect_refused({"checkpoint", "demo", "--repin", "--accept"}, 3, "rolled back");
}

// Unlike the foreign ledger above, this one still holds the recorded history, so --repin alone is
// enough. The plain checkpoint is refused because the existing one was signed with the replaced
// key.
TEST_F(TrustTest, TheOwnerChangesKeysWithRepin) {
    ASSERT_EQ(tool({"signkeys", "--force"}).status, 0);
    expect_refused({"checkpoint", "demo"}, 3, "either the checkpoint or the key was replaced");
    const qftest::ToolRun repinned = tool({"checkpoint", "demo", "--repin"});
    EXPECT_EQ(repinned.status, 0) << repinned.err;
    EXPECT_NE(repinned.err.find("in place of sha256:"), std::string::npos) << repinned.err;
    const qftest::ToolRun validate = tool({"validate", "demo"});
    EXPECT_EQ(validate.status, 0) << validate.err;
    EXPECT_EQ(validate.err, "");
}

TEST_F(TrustTest, SwappedLedgersAreDetected) {
    // A second project of the same name, signed with the same key, in another directory.
    qftest::TempDir other;
    // Sharing the key pair rules out the pin as the reason for refusal, which leaves the identity
    // of the ledger itself.
    for (const char* name : {"signing.qfp", "signing.qfs"}) {
        spit(other.file(name), slurp(dir.file(name)));
    }
    ASSERT_EQ(run_tool({"init", "demo"}, other.path, {"2025-03-04 05:06:07", {}}).status, 0);
    ASSERT_EQ(run_tool({"checkpoint", "demo"}, other.path).status, 0);
    const std::string other_ledger = slurp(other.file("demo.qfl"));
    const std::string other_checkpoint = slurp(other.file("demo.qfc"));
    // The ledger alone swapped: the checkpoint names another first block.
    const std::string own_checkpoint = slurp(dir.file("demo.qfc"));
    spit(dir.file("demo.qfl"), other_ledger);
    expect_refused({"validate", "demo"}, 1, "another ledger: its first block stores");
    // Ledger and checkpoint swapped together: the ledger last seen here was replaced.
    spit(dir.file("demo.qfc"), other_checkpoint);
    // The swapped pair now agrees and is signed with the pinned key, so only the record of what
    // was last seen in this directory can tell.
    expect_refused({"validate", "demo"}, 1, "was replaced");
    expect_refused({"update", "demo"}, 3, "was replaced");
}

// A trusted key that others can change, or replace in its directory, is named; a key of the
// caller's in a sticky directory cannot be replaced by others.
TEST_F(TrustTest, AKeyOthersCanChangeIsAWarning) {
    struct Case {
        const char* what;
        mode_t key_mode, dir_mode;
        std::string warning;  // empty: none
    };
    // Mode 0666 gives write permission to group and others, and 0664 to the group alone. With 0644
    // the key itself is fine, but a 0777 directory lets others replace it. The sticky bit in 01777
    // limits renaming and deleting to the owners and root, so no warning is due.
    const std::vector<Case> cases = {
        {"key writable by others", 0666, 0700, "warning: trusted key 'signing.qfp' can be changed by other users"},
        {"key writable by its group", 0664, 0700, "warning: trusted key 'signing.qfp' can be changed"},
        {"directory writable by others", 0644, 0777, "warning: the directory of trusted key 'signing.qfp' can be written"},
        {"sticky directory", 0644, 01777, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(dir.file("signing.qfp").c_str(), c.key_mode), 0);
        ASSERT_EQ(chmod(dir.path.c_str(), c.dir_mode), 0);
        for (const char* command : {"validate", "log"}) {
            const qftest::ToolRun run = tool({command, "demo"});
            // The warning does not change the result: the commands still succeed.
            EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
            if (c.warning.empty()) {
                EXPECT_EQ(run.err, "") << c.what;
            } else {
                EXPECT_NE(run.err.find("quillfen: " + c.warning), std::string::npos) << c.what << ": " << run.err;
            }
        }
    }
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
}

// Opening a FIFO for reading normally waits for a writer. None exists here, so a plain open would
// hang the test instead of failing it.
TEST_F(TrustTest, AFifoCheckpointDoesNotBlock) {
    ASSERT_EQ(unlink(dir.file("demo.qfc").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("demo.qfc").c_str(), 0644), 0);
    expect_refused({"validate", "demo"}, 3, "is not a regular file");
}

TEST_F(TrustTest, AnUnusableStateDirectoryIsAWarning) {
    const std::string target = state.file("elsewhere");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), state.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(state.file("link-home").c_str(), 0700), 0);
    // The tool keeps its records in quillfen below the state home. Here that name is a link to a
    // usable directory, so the link itself is the cause of the warning.
    ASSERT_EQ(symlink(target.c_str(), state.file("link-home/quillfen").c_str()), 0);
    qftest::state_home() = state.file("link-home");
    const qftest::ToolRun run = tool({"validate", "demo"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("quillfen: warning: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("symbolic link"), std::string::npos) << run.err;
}

// A damaged record must not pass for a missing one, or the tool could start afresh and lose the
// pin and the history it remembers. This is stricter than the unusable directory above, which only
// warns.
TEST_F(TrustTest, ACorruptRecordIsAnErrorAndLeavesTheLedger) {
    const std::vector<std::string> records = qftest::list_dir(state.file("quillfen"));
    // SetUp worked on one ledger, so one record is expected; listing the directory finds it
    // without knowing how it is named.
    ASSERT_EQ(records.size(), 1u);
    spit(state.file("quillfen/" + records[0]), "quillfen trust 1\nidentity nonsense\n");
    expect_refused({"validate", "demo"}, 1, "is corrupt or foreign");
    expect_refused({"update", "demo"}, 3, "is corrupt or foreign");
}

}  // namespace
