// The checkpoint's text and the one judgement of a checkpoint against a chain, which validate,
// log and unpack share.
#include "formats/checkpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Its 64 characters come out in messages as the first twelve and three dots, so a digest standing
// for a different history has to differ within those twelve to be told apart there.
const std::string k_digest(64, 'a');

// Judging depends on the position alone here: the other strings are filler that no expected notice
// repeats.
qf::BadBlock bad_at(std::size_t position) { return {position, "t", "s", "r", ""}; }

TEST(JudgeCheckpoint, OneRuleForEveryChain) {
    const qf::Project project = qf::project_named("dir/demo");
    const qf::CheckpointState signs_three{"quillfen ledger demo", 3, k_digest, "t", {}};
    struct Case {
        const char* what;
        qf::ChainState chain;  // read watching block 3
        int errors;
        std::vector<std::string> notices;
    };
    const std::string lead = "checkpoint 'dir/demo.qfc': ";
    // The fourth value is the hash block 3 stores, empty when the chain is shorter. Block 4 being
    // bad is no error, since 4 lies past the 3 signed blocks, while block 2 being bad is one. A
    // differing digest gives a single notice, even though block 4 is uncovered too.
    const std::vector<Case> cases = {
        {"the signed chain as it was", {3, {}, {}, k_digest, k_digest, {}}, 0, {}},
        {"blocks after the signed one", {5, {bad_at(4)}, {}, k_digest, "b", {}}, 0,
         {lead + "it does not cover blocks 4 to 5, which no signature vouches for"}},
        {"fewer blocks", {2, {}, {}, "", "b", {}}, 1, {lead + "fewer blocks: the ledger holds 2, the checkpoint signs 3"}},
        {"a rewritten history", {4, {}, {}, std::string(64, 'b'), "c", {}}, 1,
         {lead + "different digest: block 3 stores bbbbbbbbbbbb..., the checkpoint signs aaaaaaaaaaaa..."}},
        {"a bad block below the signed one", {4, {bad_at(2)}, {}, k_digest, "c", {}}, 1,
         {lead + "broken chain: block 2 is bad, within the 3 blocks signed",
          lead + "it does not cover block 4, which no signature vouches for"}},
    };
    for (const Case& c : cases) {
        qf::Notices notices;
        EXPECT_EQ(qf::judge_checkpoint({signs_three, "", "", ""}, c.chain, project, notices), c.errors) << c.what;
        EXPECT_EQ(notices, c.notices) << c.what;
        // Both functions must agree on what is an error; a notice about uncovered blocks alone is
        // not a fault.
        EXPECT_EQ(qf::checkpoint_fault(signs_three, c.chain, project).has_value(), c.errors != 0) << c.what;
    }
    // A checkpoint that did not verify is one error, in its own words.
    qf::Notices notices;
    // The chain is the sound one, so the error can come only from the missing state.
    EXPECT_EQ(qf::judge_checkpoint({std::nullopt, "checkpoint 'dir/demo.qfc': bad signature", "", ""}, cases[0].chain,
                                   project, notices),
              1);
    EXPECT_EQ(notices, qf::Notices{"checkpoint 'dir/demo.qfc': bad signature"});
}

TEST(CheckpointText, ReadsBackAsWrittenAndNamesTheLedgerWithoutDirectory) {
    const qf::Project project = qf::project_named("dir/demo");
    EXPECT_EQ(qf::ledger_origin(project), "quillfen ledger demo");
    const qf::CheckpointState state{qf::ledger_origin(project), 12, k_digest, "Thu Jan  2 03:04:05 2025 UTC", {}};
    const std::string text = qf::checkpoint_text(state);
    EXPECT_EQ(text, "quillfen ledger demo\n12\n" + k_digest + "\nThu Jan  2 03:04:05 2025 UTC\n");
    std::string fault;
    const std::optional<qf::CheckpointState> back = qf::parse_checkpoint_text(text, fault);
    ASSERT_TRUE(back) << fault;
    EXPECT_EQ(back->origin, state.origin);
    EXPECT_EQ(back->blocks, 12u);
    EXPECT_EQ(back->digest, k_digest);
    EXPECT_EQ(back->time, state.time);
    // A leading zero is refused, although 012 would otherwise read as 12.
    EXPECT_FALSE(qf::parse_checkpoint_text("quillfen ledger demo\n012\n" + k_digest + "\nt\n", fault));
    EXPECT_EQ(fault, "its second line is not a number of blocks");
}

}  // namespace
