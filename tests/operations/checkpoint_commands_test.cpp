// Signed checkpoints through the built binary: signkeys, checkpoint, and what update, validate,
// extract and unpack do when a ledger has one.
#include "crypto/base64.hpp"
#include "crypto/signing.hpp"
#include "formats/signed_note.hpp"
#include "operations/checkpoint_commands.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace qftest;

namespace {

const std::string k_rsa_public = test_data("pair_a/public.qfp");
const std::string k_rsa_secret = test_data("pair_a/secret.qfs");

// A project of three blocks with a checkpoint over all three, in its own directory.
class CheckpointTest : public testing::Test {
protected:
    void SetUp() override {
        ok({"signkeys"});
        ok({"init", "demo"});
        ok({"checkpoint", "demo"});
        for (const char* snapshot : {"a,b\n1,2\n", "a,b\n1,3\n"}) {
            spit(dir.file("demo.csv"), snapshot);
            ok({"update", "demo"});
        }
    }

    ToolRun tool(const std::vector<std::string>& args) { return run_tool(args, dir.path); }

    ToolRun ok(const std::vector<std::string>& args) {
        ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
        return run;
    }

    // Every file of the directory with its bytes, to show that a run changed nothing.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> all;
        for (const std::string& name : list_dir(dir.path)) {
            all[name] = slurp(dir.file(name));
        }
        return all;
    }

    // The checkpoint's text lines and its signature line.
    std::vector<std::string> note_lines() {
        std::vector<std::string> lines;
        std::string note = slurp(dir.file("demo.qfc"));
        for (std::size_t end; (end = note.find('\n')) != std::string::npos; note.erase(0, end + 1)) {
            lines.push_back(note.substr(0, end));
        }
        return lines;
    }

    TempDir dir;
};

TEST_F(CheckpointTest, SignkeysWritesAnEd25519PairAndSaysWhenItReplacesOne) {
    EXPECT_EQ(mode_of(dir.file("signing.qfs")), 0600u);
    EXPECT_EQ(slurp(dir.file("signing.qfp")).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(slurp(dir.file("signing.qfs")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const qf::PkeyPtr public_key = qf::read_signing_public_key(dir.file("signing.qfp"));
    const qf::PkeyPtr private_key = qf::read_signing_private_key(dir.file("signing.qfs"));
    EXPECT_EQ(qf::ed25519_public_bytes(public_key.get()), qf::ed25519_public_bytes(private_key.get()));

    const std::string before = slurp(dir.file("signing.qfp"));
    EXPECT_EQ(ok({"signkeys", "--force"}).out,
              "Signing keys have been written to signing.qfp and signing.qfs, replacing the previous pair\n");
    EXPECT_NE(slurp(dir.file("signing.qfp")), before);
    EXPECT_EQ(mode_of(dir.file("signing.qfs")), 0600u);
}

// Others check checkpoints against signing.qfp: it is 0644 whatever the umask or the file it replaces.
TEST_F(CheckpointTest, SignkeysWritesThePublicKey0644WhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        ASSERT_EQ(chmod(dir.file("signing.qfp").c_str(), 0666), 0);
        const mode_t before = umask(mask);
        ok({"signkeys", "--force"});
        umask(before);
        EXPECT_EQ(mode_of(dir.file("signing.qfp")), 0644u) << mask;
        EXPECT_EQ(mode_of(dir.file("signing.qfs")), 0600u) << mask;
    }
}

TEST_F(CheckpointTest, UpdateKeepsTheCheckpointAtTheLastBlock) {
    const std::vector<std::string> lines = note_lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "quillfen ledger demo");
    // The fifth line names the ledger by its first block's stored digest.
    const std::string first = slurp(dir.file("demo.qfl"));
    EXPECT_EQ(lines[4], first.substr(first.find("<hash>") + 6, 64));
    EXPECT_EQ(lines[1], "3");
    const std::string ledger = slurp(dir.file("demo.qfl"));
    EXPECT_EQ("<hash>" + lines[2] + "</hash></block></Quillfen>",
              ledger.substr(ledger.size() - std::string("<hash></hash></block></Quillfen>").size() - 64));
    EXPECT_EQ(lines[3].size(), 28u);
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6].rfind("\xE2\x80\x94 quillfen ", 0), 0u);
    const ToolRun validated = ok({"validate", "demo"});
    EXPECT_EQ(validated.out, "The ledger has been validated with 0 errors\n");
    EXPECT_EQ(validated.err, "");
}

TEST_F(CheckpointTest, WithoutTheSigningKeyUpdateRecordsAndNamesTheUnsignedBlocks) {
    const std::string note = slurp(dir.file("demo.qfc"));
    std::rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str());
    spit(dir.file("demo.csv"), "a,b\n1,4\n");
    ToolRun run = ok({"update", "demo"});
    EXPECT_EQ(run.err, "quillfen: checkpoint 'demo.qfc' does not cover block 4: no signing key 'signing.qfs' to "
                       "sign them\n");
    spit(dir.file("demo.csv"), "a,b\n1,5\n");
    run = ok({"update", "demo"});
    EXPECT_EQ(run.err, "quillfen: checkpoint 'demo.qfc' does not cover blocks 4 to 5: no signing key "
                       "'signing.qfs' to sign them\n");
    EXPECT_EQ(slurp(dir.file("demo.qfc")), note);
    // What a crash between the ledger and the checkpoint leaves: unsigned blocks, not tampering.
    run = ok({"validate", "demo"});
    EXPECT_EQ(run.out, "The ledger has been validated with 0 errors\n");
    EXPECT_EQ(run.err, "quillfen: checkpoint 'demo.qfc': it does not cover blocks 4 to 5, which no signature "
                       "vouches for\n");
    // With the key back, the next update signs everything, once asked to sign the blocks no checkpoint covered.
    std::rename(dir.file("away.qfs").c_str(), dir.file("signing.qfs").c_str());
    EXPECT_EQ(tool({"update", "demo"}).status, 3);
    ok({"update", "demo", "--accept"});
    EXPECT_EQ(note_lines()[1], "6");
    EXPECT_EQ(ok({"validate", "demo"}).err, "");
}

TEST_F(CheckpointTest, NothingIsSignedOverARewrittenOrBrokenHistory) {
    const std::string ledger = slurp(dir.file("demo.qfl"));
    const std::string last_hash_open = "<hash>";
    const std::size_t at = ledger.rfind(last_hash_open) + last_hash_open.size();
    struct Case {
        const char* what;
        std::string ledger;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"a snapshot edited", std::string(ledger).replace(ledger.find("1,2"), 3, "1,9"), "bad block"},
        {"the last digest replaced", std::string(ledger).replace(at, 64, std::string(64, 'a')),
         "the ledger was rolled back and rewritten"},
        {"a csv planted after the last block",
         std::string(ledger).insert(ledger.size() - std::string("</Quillfen>").size(), "<csv>x</csv>"),
         "its last <csv> element, /Quillfen/csv[1], is not that of the last block"},
        {"the last block cut off", ledger.substr(0, ledger.rfind("<block>")) + "</Quillfen>",
         "it holds 2 blocks, fewer than the 3 that checkpoint 'demo.qfc' signs"},
    };
    for (const Case& c : cases) {
        spit(dir.file("demo.qfl"), c.ledger);
        const std::map<std::string, std::string> before = files();
        for (const char* command : {"update", "checkpoint"}) {
            const ToolRun run = tool({command, "demo"});
            EXPECT_EQ(run.status, 3) << c.what << ", " << command;
            EXPECT_NE(run.err.find(c.failure), std::string::npos) << c.what << ", " << command << ": " << run.err;
            EXPECT_EQ(files(), before) << c.what << ", " << command;
        }
    }
    // Another pair's key neither signs over the checkpoint nor reads it.
    spit(dir.file("demo.qfl"), ledger);
    const std::string note = slurp(dir.file("demo.qfc"));
    TempDir other;
    run_tool({"signkeys"}, other.path);
    copy_file(other.file("signing.qfs"), dir.file("signing.qfs"));
    const ToolRun run = tool({"checkpoint", "demo"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("signing key 'signing.qfp' is not the public half of 'signing.qfs'"), std::string::npos);
    EXPECT_EQ(slurp(dir.file("demo.qfc")), note);
}

// log and validate judge the checkpoint by one rule: a snapshot edited below the signed block
// breaks the chain it signs, so log no longer marks the signed block "checkpoint" (it once did,
// since that block's stored digest still matched), and both name the same failure.
TEST_F(CheckpointTest, LogAndValidateJudgeTheCheckpointAlike) {
    const std::string ledger = slurp(dir.file("demo.qfl"));
    // The checkpoint's lines on standard error: validate's without its bad-block lines, which log shows as marks.
    const auto checkpoint_lines = [](const std::string& err) {
        std::string kept;
        std::size_t from = 0;
        for (std::size_t end; (end = err.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = err.substr(from, end + 1 - from);
            if (line.rfind("quillfen: checkpoint ", 0) == 0) {
                kept += line;
            }
        }
        return kept;
    };
    struct Case {
        const char* what;
        std::string ledger;
        bool marked;             // log marks block 3 "checkpoint"
        std::string checkpoint;  // the checkpoint's lines of both
    };
    const std::vector<Case> cases = {
        {"a sound ledger", ledger, true, ""},
        {"a snapshot edited below the signed block", std::string(ledger).replace(ledger.find("1,2"), 3, "1,9"), false,
         "quillfen: checkpoint 'demo.qfc': broken chain: block 2 is bad, within the 3 blocks signed\n"},
        {"the last block cut off", ledger.substr(0, ledger.rfind("<block>")) + "</Quillfen>", false,
         "quillfen: checkpoint 'demo.qfc': fewer blocks: the ledger holds 2, the checkpoint signs 3\n"},
    };
    for (const Case& c : cases) {
        spit(dir.file("demo.qfl"), c.ledger);
        const ToolRun log = tool({"log", "demo"});
        const ToolRun validate = tool({"validate", "demo"});
        EXPECT_EQ(log.status, validate.status) << c.what;
        EXPECT_EQ(log.status, c.checkpoint.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(log.err, c.checkpoint) << c.what;
        EXPECT_EQ(checkpoint_lines(validate.err), c.checkpoint) << c.what << ": " << validate.err;
        EXPECT_EQ(log.out.find("\tcheckpoint\n") != std::string::npos, c.marked) << c.what << ": " << log.out;
    }
    // Blocks beyond the signed one: both say so, and neither counts it; log still marks the signed block.
    spit(dir.file("demo.qfl"), ledger);
    std::rename(dir.file("signing.qfs").c_str(), dir.file("away.qfs").c_str());
    ok({"update", "demo"});
    const ToolRun log = ok({"log", "demo"});
    const ToolRun validate = ok({"validate", "demo"});
    EXPECT_EQ(log.err, validate.err);
    EXPECT_EQ(log.err, "quillfen: checkpoint 'demo.qfc': it does not cover block 4, which no signature vouches for\n");
    EXPECT_NE(log.out.find("\tcheckpoint\n4\t"), std::string::npos) << log.out;
}

TEST_F(CheckpointTest, ValidateCountsEachFailureOfTheCheckpoint) {
    const std::string note = slurp(dir.file("demo.qfc"));
    const std::string signature_start = "\xE2\x80\x94 quillfen ";
    const std::size_t sig = note.find(signature_start) + signature_start.size();
    std::string flipped = note;
    flipped[sig + 10] = flipped[sig + 10] == 'A' ? 'B' : 'A';
    const std::string digest_line = note_lines()[2];
    std::string other_digest = note;
    other_digest.replace(note.find(digest_line), 8, "00000000");

    // A note signed by the right key over another text.
    const qf::PkeyPtr key = qf::read_signing_private_key(dir.file("signing.qfs"));
    const auto signed_text = [&](const std::string& text) {
        return qf::format_signed_note(qf::sign_note(text, "quillfen", key.get()));
    };
    const std::string time = note_lines()[3];
    struct Case {
        const char* what;
        std::string note;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a bit of the signature changed", flipped, "bad signature: the signature by the key in 'signing.qfp' does "
                                                    "not verify"},
        {"the text changed under the signature", other_digest, "bad signature"},
        {"the signature cut short",
         note.substr(0, sig) + qf::encode_base64(qf::decode_base64_strict(note.substr(sig, note.size() - sig - 1))
                                                     ->substr(0, 40)) + "\n",
         "bad signature"},
        {"signed under another key name", [&] {
             std::string other = signed_text("quillfen ledger demo\n3\n" + digest_line + "\n" + time + "\n");
             return other.replace(other.rfind("\xE2\x80\x94 quillfen ") + 4, 8, "quillfex");
         }(),
         "unknown key: no signature by the key 'quillfen' in 'signing.qfp'"},
        {"no blank line", note.substr(0, note.find("\n\n")) + "\n" + note.substr(note.find("\n\n") + 2),
         "malformed note: it has no blank line before its signatures"},
        {"a huge note", std::string(2 * qf::k_max_note_bytes, 'x') + "\n\n" + note.substr(sig - 4),
         "malformed note: it is longer than 65536 bytes"},
        {"a signed text of another form", signed_text("quillfen ledger demo\n3\n"),
         "malformed note: its text has 2 lines, not 4 or 5"},
        {"signed for another ledger", signed_text("quillfen ledger other\n3\n" + digest_line + "\n" + time + "\n"),
         "another ledger: it signs 'quillfen ledger other', not 'quillfen ledger demo'"},
        {"more blocks signed than the ledger holds",
         signed_text("quillfen ledger demo\n4\n" + digest_line + "\n" + time + "\n"),
         "fewer blocks: the ledger holds 3, the checkpoint signs 4"},
        {"another digest signed", signed_text("quillfen ledger demo\n3\n" + std::string(64, 'a') + "\n" + time + "\n"),
         "different digest: block 3 stores " + digest_line.substr(0, 12) + "..., the checkpoint signs aaaaaaaaaaaa..."},
    };
    for (const Case& c : cases) {
        // The checkpoint's own judgement, without the trust record that would add its own error.
        TempDir fresh_state;
        state_home() = fresh_state.path;
        spit(dir.file("demo.qfc"), c.note);
        const std::map<std::string, std::string> before = files();
        const ToolRun run = tool({"validate", "demo"});
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, "The ledger has been validated with 1 errors\n") << c.what;
        EXPECT_NE(run.err.find("quillfen: checkpoint 'demo.qfc': " + c.line), std::string::npos)
            << c.what << ": " << run.err;
        EXPECT_EQ(files(), before) << c.what;
    }
}

TEST_F(CheckpointTest, TheTrustedKeyMustBeAnEd25519PublicKey) {
    ok({"pack", "demo", "-pbkf", k_rsa_public});
    const std::map<std::string, std::string> before = files();
    struct Case {
        std::string key;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {k_rsa_public, "cannot load signing public key '" },
        {dir.file("signing.qfs"), "no PEM PUBLIC KEY block"},
        {dir.file("missing.qfp"), "cannot read signing public key"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"validate", "unpack"}) {
            const ToolRun run = tool({command, "demo", "--checkpointkey", c.key, "-skf", k_rsa_secret});
            EXPECT_EQ(run.status, 3) << c.key;
            EXPECT_NE(run.err.find(c.failure), std::string::npos) << c.key << ": " << run.err;
            EXPECT_EQ(files(), before);
        }
    }
    // An RSA key where the signing key belongs is named for what it is.
    copy_file(k_rsa_secret, dir.file("signing.qfs"));
    const ToolRun run = tool({"checkpoint", "demo"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("cannot load signing private key 'signing.qfs': it holds an RSA key, and checkpoints are "
                           "signed with Ed25519"),
              std::string::npos)
        << run.err;
    const ToolRun rsa_public = tool({"validate", "demo", "--checkpointkey", k_rsa_public});
    EXPECT_NE(rsa_public.err.find("it holds an RSA key"), std::string::npos) << rsa_public.err;
}

TEST_F(CheckpointTest, UnpackChecksTheCheckpointBeforeItExtracts) {
    ok({"pack", "demo", "-pbkf", k_rsa_public});
    spit(dir.file("demo.csv"), "kept\n");
    ToolRun run = ok({"unpack", "demo", "-skf", k_rsa_secret});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(slurp(dir.file("demo.csv")), "a,b\r\n1,3\r\n");

    // A ledger cut short before it was packed unpacks, but is not extracted, and over the local
    // ledger it goes beside it.
    const std::string ledger = slurp(dir.file("demo.qfl"));
    spit(dir.file("demo.qfl"), ledger.substr(0, ledger.rfind("<block>")) + "</Quillfen>");
    ok({"pack", "demo", "-pbkf", k_rsa_public});
    spit(dir.file("demo.csv"), "kept\n");
    for (const bool local : {false, true}) {
        if (local) {
            spit(dir.file("demo.qfl"), ledger);
        } else {
            std::remove(dir.file("demo.qfl").c_str());
        }
        run = tool({"unpack", "demo", "-skf", k_rsa_secret});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "The Quillfen has been validated with 1 errors\n");
        EXPECT_EQ(run.err, "quillfen: checkpoint 'demo.qfc': fewer blocks: the ledger holds 2, the checkpoint signs 3\n" +
                               std::string(local ? "quillfen: kept 'demo.qfl': the unpacked ledger has errors; it was "
                                                   "written to 'demo.qfl.unpacked'\n"
                                                 : ""));
        EXPECT_EQ(slurp(dir.file("demo.csv")), "kept\n");
        EXPECT_EQ(slurp(dir.file("demo.qfl")) == ledger, local);
    }
}

TEST_F(CheckpointTest, AMalformedCheckpointStopsUpdateBeforeAnythingIsWritten) {
    spit(dir.file("demo.csv"), "a,b\n1,4\n");
    for (const bool with_key : {true, false}) {
        if (!with_key) {
            std::remove(dir.file("signing.qfs").c_str());
        }
        spit(dir.file("demo.qfc"), "quillfen ledger demo\n3\n");
        const std::map<std::string, std::string> before = files();
        const ToolRun run = tool({"update", "demo"});
        EXPECT_EQ(run.status, 3) << with_key;
        EXPECT_EQ(run.err, "quillfen: error: cannot update the checkpoint: checkpoint 'demo.qfc' is a malformed "
                           "note: it has no blank line before its signatures\n")
            << with_key;
        EXPECT_EQ(files(), before) << with_key;
    }
}

TEST_F(CheckpointTest, CheckpointNeedsABlockAndASigningKey) {
    spit(dir.file("empty.qfl"), "<Quillfen />");
    ToolRun run = tool({"checkpoint", "empty"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "quillfen: error: cannot sign 'empty.qfl': it holds no block\n");
    std::remove(dir.file("signing.qfs").c_str());
    ok({"init", "fresh"});
    run = tool({"checkpoint", "fresh"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("cannot read signing private key 'signing.qfs'"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(dir.file("fresh.qfc")));
}

}  // namespace
