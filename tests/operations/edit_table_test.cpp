// edit through the binary with a scripted editor: what is recorded, and that the plain temporary
// never outlives the run.
#include "formats/csv.hpp"
#include "operations/key_commands.hpp"
#include "support/ledger_tree.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using qftest::TempDir;

const std::string k_public_a = qftest::test_data("pair_a/public.qfp");
const std::string k_secret_a = qftest::test_data("pair_a/secret.qfs");

// Gathers the text of each <csv> element in document order, so size() counts the snapshots and
// back() is the newest. A ledger without any gives an empty vector, on which back() must not be
// called; the tests here call it after SetUp has recorded blocks.
std::vector<std::string> snapshots_of(const std::string& ledger) {
    std::vector<std::string> texts;
    for (const qftest::Element& element : qftest::read_tree(ledger).elements) {
        if (element.name == "csv") {
            texts.push_back(element.text);
        }
    }
    return texts;
}

class Edit : public testing::Test {
protected:
    // Leaves a project with two blocks, one from init and one from update, whose newest snapshot
    // holds Ann and Bob as ciphertext. The environment variables must be set before run(), since
    // the tool inherits them from this process.
    void SetUp() override {
        qftest::copy_file(k_public_a, dir.file("public.qfp"));
        qftest::copy_file(k_secret_a, dir.file("secret.qfs"));
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("VISUAL", dir.file("editor.sh").c_str(), 1);
        ::setenv("QF_BIN", QUILLFEN_BINARY, 1);
        // RSA encryption pads with random bytes, so a second call would give another ciphertext.
        // The exact strings are kept in members to be compared byte for byte later.
        ann = qf::encrypt_text(k_public_a, "4111", {});
        bob = qf::encrypt_text(k_public_a, "4222", {});
        run({"init", "demo"});
        qftest::spit(dir.file("demo.csv"), "name,card\nAnn," + ann + "\nBob," + bob + "\n");
        run({"update", "demo"});
        // Read back after the update instead of reusing the literal above, so that later
        // comparisons start from whatever update left on disk.
        working = qftest::slurp(dir.file("demo.csv"));
    }
    void TearDown() override {
        ::unsetenv("VISUAL");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The editor: notes the file it got and its mode, then runs `body` on "$1".
    void editor(const std::string& body) {
        // stat prints one line for the file and one for its directory, each a mode followed by a
        // path. It runs before the body, so "seen" is written even when the body fails, and the
        // script ends with the status of the body's last command.
        qftest::spit(dir.file("editor.sh"), "#!/bin/sh\nstat -c '%a %n' \"$1\" \"$(dirname \"$1\")\" > '" +
                                                dir.file("seen") + "'\n" + body + "\n");
        ::chmod(dir.file("editor.sh").c_str(), 0700);
    }
    qftest::ToolRun run(const std::vector<std::string>& args) { return qftest::run_tool(args, dir.path); }
    // Must be declared before runtime: members are initialised in declaration order, and runtime's
    // initialiser calls dir.file().
    TempDir dir;
    std::string runtime = dir.file("runtime");
    std::string ann, bob, working;
};

TEST_F(Edit, RecordsTheChangeKeepingUnchangedValuesByteForByte) {
    // The pattern matches only if the editor is handed the plain value 4222; on ciphertext Bob's
    // line would stay as it was and the 9999 check would fail.
    editor("sed -i 's/^Bob,4222/Bob,9999/; $ a Cyd,5500' \"$1\"");
    const qftest::ToolRun r = run({"edit", "demo", "-m", "card of Bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The ledger demo.qfl has been updated from the edited table\n");
    const std::string last = snapshots_of(dir.file("demo.qfl")).back();
    const auto records = qftest::records_of(last);
    // Header, Ann, Bob and Cyd. This is an ASSERT because the lines after it index up to
    // records[3].
    ASSERT_EQ(records.size(), 4u);
    // Equality with the stored ciphertext shows that it was reused: encrypting 4111 afresh would
    // give different bytes.
    EXPECT_EQ(records[1][1], ann);
    EXPECT_NE(records[2][1], bob);
    EXPECT_EQ(qf::decrypt_text(k_secret_a, records[2][1]), "9999");
    EXPECT_EQ(qf::decrypt_text(k_secret_a, records[3][1]), "5500");
    // The changed value opens with the openssl tool too.
    qftest::spit(dir.file("value.b64"), records[2][1] + "\n");
    // -A makes openssl take the base64 as one long line, and the && chain turns a failure of any
    // step into a non-zero status.
    const std::string command = "cd '" + dir.path +
                                "' && openssl base64 -d -A -in value.b64 -out value.bin && openssl pkeyutl -decrypt "
                                "-inkey secret.qfs -pkeyopt rsa_padding_mode:pkcs1 -in value.bin -out plain.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(qftest::slurp(dir.file("plain.txt")), "9999");
    EXPECT_EQ(qftest::slurp(dir.file("demo.csv")), working);
    const std::string seen = qftest::slurp(dir.file("seen"));
    // The first line of "seen" starts with the file's mode, 600; the second, looked for after a
    // newline, has the directory's mode, 700, and its place under runtime.
    EXPECT_EQ(seen.substr(0, 4), "600 ") << seen;
    EXPECT_NE(seen.find("\n700 " + runtime + "/quillfen-edit-"), std::string::npos) << seen;
    EXPECT_TRUE(qftest::list_dir(runtime).empty());
}

TEST_F(Edit, LeavesNoTemporaryAndNoBlockOnEveryOtherEnd) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string out;
    };
    // The quillfen process is found above the editor, whatever shell runs it.
    const std::string find = "p=$PPID; while [ \"$(cat /proc/$p/comm)\" != quillfen ]; do "
                             "p=$(cut -d' ' -f4 /proc/$p/stat); done; ";
    // A signal ends the run with 128 plus its number, for example 128 + 2 = 130 for SIGINT. Those
    // bodies change the file first, so there is something that could be recorded, and the sleep
    // keeps the editor open while the signal arrives.
    const std::vector<Case> cases = {
        {"no_change", "true", 0, "No change: nothing was recorded\n"},
        {"editor_fails", "echo x >> \"$1\"; exit 4", 3, ""},
        {"refused", "sed -i 's/^name,card/name,Card/' \"$1\"", 3, ""},
        {"sigint", "echo x >> \"$1\"; " + find + "kill -INT $p; sleep 5", 128 + SIGINT, ""},
        {"sigterm", "echo x >> \"$1\"; " + find + "kill -TERM $p; sleep 5", 128 + SIGTERM, ""},
        {"sighup", "echo x >> \"$1\"; " + find + "kill -HUP $p; sleep 5", 128 + SIGHUP, ""},
    };
    const std::string ledger = qftest::slurp(dir.file("demo.qfl"));
    // All cases share one project, so each must leave the ledger and the working CSV as they were,
    // or the next one would start from another state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor(c.body);
        const qftest::ToolRun r = run({"edit", "demo"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(qftest::slurp(dir.file("demo.qfl")), ledger);
        EXPECT_EQ(qftest::slurp(dir.file("demo.csv")), working);
        // Proves that the editor really ran; without it a run that failed early could pass as one
        // that recorded nothing. The file is then removed so that it cannot vouch for the next
        // case.
        EXPECT_TRUE(qftest::exists(dir.file("seen")));
        std::remove(dir.file("seen").c_str());
        EXPECT_TRUE(qftest::list_dir(runtime).empty());
    }
}

TEST_F(Edit, RefusesWhenTheChainGrewAndKeepsTheEditedFile) {
    // The script edits its own copy, then replaces the working CSV and runs a second update while
    // the outer edit still waits for it, so the chain grows between the edit's start and its end.
    editor("sed -i 's/^Bob,4222/Bob,9999/' \"$1\"; cd '" + dir.path +
           "' && echo 'name,card' > demo.csv && echo 'Eve,1' >> demo.csv && \"$QF_BIN\" update demo >/dev/null 2>&1");
    const qftest::ToolRun r = run({"edit", "demo"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("gained a block while the editor was open; the edited file is kept at '" + runtime),
              std::string::npos)
        << r.err;
    const std::vector<std::string> kept = qftest::list_dir(runtime);
    ASSERT_EQ(kept.size(), 1u);
    const std::string path = runtime + "/" + kept[0] + "/demo.csv";
    EXPECT_NE(qftest::slurp(path).find("Bob,9999"), std::string::npos);
    // One snapshot each from init, SetUp's update and the update inside the editor; a fourth would
    // mean that the refused edit had been recorded.
    EXPECT_EQ(snapshots_of(dir.file("demo.qfl")).size(), 3u);
    EXPECT_EQ(qftest::records_of(snapshots_of(dir.file("demo.qfl")).back())[1][0], "Eve");
}

}  // namespace
