// The binary end to end: what reaches standard output and standard error, the exit status, and
// that nothing is written to the working directory when the command line is refused or incomplete.
#include "support/tool.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qftest::PrintTo;

using qftest::list_dir;
using qftest::run_tool;
using qftest::TempDir;

const std::string k_usage_start = "usage: quillfen [-h] [-t TEXT]";
const std::string k_error = "quillfen: error: ";

// Sets how closely standard error is compared. A rejected line fixes the whole text of the error;
// a usage fault fixes just how its message starts, since advice may follow, as in "missing target:
// 'extract' needs a project name".
enum class Stderr { empty, rejected, usage, failed };

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;          // exact standard output
    Stderr err;
    std::string err_message;  // rejected: the whole fault; usage, failed: how the diagnostic starts
};


class Cli : public ::testing::TestWithParam<CliCase> {};

// Each row runs in a fresh directory, so the listing at the end shows whatever the run wrote, for
// success as well as refusal. The checks are not fatal, so one run reports all its differences.
TEST_P(Cli, PrintsAndExitsAndWritesNoFile) {
    const CliCase& c = GetParam();
    TempDir dir;
    const qftest::ToolRun run = run_tool(c.args, dir.path);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    switch (c.err) {
    case Stderr::empty:
        EXPECT_EQ(run.err, "");
        break;
    case Stderr::rejected:
        EXPECT_EQ(run.err.rfind(k_usage_start, 0), 0u) << run.err;
        // The usage text ends with "[target]" and a newline, so this match leaves no room for
        // other text between the usage and the error line, or after it.
        EXPECT_TRUE(run.err.ends_with("]\n" + k_error + c.err_message + "\n")) << run.err;
        break;
    case Stderr::usage:
        EXPECT_EQ(run.err.rfind(k_usage_start, 0), 0u) << run.err;
        // The row holds only the start of the message, so the match cannot be tied to the end of
        // the text and the final newline needs its own check.
        EXPECT_NE(run.err.find("]\n" + k_error + c.err_message), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
        break;
    case Stderr::failed:
        EXPECT_EQ(run.err.rfind(k_error + c.err_message, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        break;
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

CliCase done(const char* name, std::vector<std::string> args, std::string out) {
    return {name, std::move(args), 0, std::move(out), Stderr::empty, {}};
}
// Status 2 stands for a fault in the command line itself; the lost-output tests below expect 3 for
// a failure while running.
CliCase rejected(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 2, "", Stderr::rejected, std::move(message)};
}
CliCase usage(const char* name, std::vector<std::string> args, std::string message) {
    return {name, std::move(args), 2, "", Stderr::usage, std::move(message)};
}

// A suggestion is made for a difference in case, a missing letter, two swapped letters, or a
// prefix that fits one command: check leads to checkpoint, while e fits extract and encrypt alike
// and gets none. The parser accepts an empty word as the command, and it is the program that then
// reports the command as missing. Other tests also rely on list being no command.
INSTANTIATE_TEST_SUITE_P(
    VersionAndUnknownWords, Cli,
    ::testing::Values(done("version", {"--version"}, "0.0.2\n"),
                      done("version_stops_init", {"init", "demo", "--version"}, "0.0.2\n"),
                      done("version_prefix", {"--vers"}, "0.0.2\n"),
                      rejected("word_differs_in_case", {"Init", "demo"}, "unknown command 'Init'; did you mean 'init'?"),
                      rejected("unknown_word", {"list"}, "unknown command 'list'"),
                      rejected("mistyped_word", {"updte", "accounts"}, "unknown command 'updte'; did you mean 'update'?"),
                      rejected("swapped_letters", {"vaildate", "accounts"},
                               "unknown command 'vaildate'; did you mean 'validate'?"),
                      rejected("unique_prefix", {"check", "demo"}, "unknown command 'check'; did you mean 'checkpoint'?"),
                      rejected("shared_prefix", {"e", "demo"}, "unknown command 'e'"),
                      rejected("empty_word", {""}, "the following arguments are required: command"),
                      rejected("only_options", {"-t", "x"}, "the following arguments are required: command"),
                      rejected("unknown_word_with_options", {"packs", "demo", "-t", "x"},
                               "unknown command 'packs'; did you mean 'pack'?")),
    qftest::case_name);

// These faults come from the parser, whose own tables hold the same texts. The rows show that the
// binary passes them on unchanged, after the usage and with status 2.
INSTANTIATE_TEST_SUITE_P(
    Rejected, Cli,
    ::testing::Values(rejected("no_arguments", {}, "the following arguments are required: command"),
                      rejected("third_word", {"init", "a", "b"}, "unrecognised arguments: b"),
                      rejected("unknown_option", {"init", "demo", "-x"}, "unrecognised arguments: -x"),
                      rejected("unknown_option_before_version", {"init", "demo", "-x", "--version"},
                               "unrecognised arguments: -x"),
                      rejected("value_that_is_an_option", {"encrypt", "-t", "-x"},
                               "argument -t/--text: expected one argument"),
                      rejected("glued_key_file", {"-skfk.qfs", "unpack", "demo"}, "unrecognised arguments: -skfk.qfs")),
    qftest::case_name);

// These lines parse without fault but lack something their command needs. A missing --infile is
// reported for encrypt_csv when only the columns are given, and a missing --columns when only the
// files are. The parser takes a block as plain text, so x and 0 are refused here; the directory
// holds no project, so the fault shows that the block is checked before the ledger is missed.
INSTANTIATE_TEST_SUITE_P(
    MissingValue, Cli,
    ::testing::Values(usage("init", {"init"}, "missing target: 'init'"),
                      usage("update", {"update", "-skf", "k.qfs"}, "missing target: 'update'"),
                      usage("validate", {"validate"}, "missing target: 'validate'"),
                      usage("extract", {"extract"}, "missing target: 'extract'"),
                      usage("pack", {"pack", "-pbkf", "p.qfp"}, "missing target: 'pack'"),
                      usage("unpack", {"unpack"}, "missing target: 'unpack'"),
                      usage("encrypt", {"encrypt", "demo"}, "missing --text: 'encrypt'"),
                      usage("decrypt", {"decrypt"}, "missing --text: 'decrypt'"),
                      usage("decrypt_csv", {"decrypt_csv"}, "missing --infile: 'decrypt_csv'"),
                      usage("decrypt_csv_with_outfile", {"decrypt_csv", "-o", "out.csv"},
                             "missing --infile: 'decrypt_csv'"),
                      usage("encrypt_csv", {"encrypt_csv", "-c", "card"}, "missing --infile: 'encrypt_csv'"),
                      usage("encrypt_csv_without_columns", {"encrypt_csv", "-i", "in.csv", "-o", "out.csv"},
                             "missing --columns: 'encrypt_csv'"),
                      usage("block_not_a_number", {"extract", "demo", "--block", "x"},
                            "--block takes a block number, 1 for the first block or -1 for the last, not 'x'"),
                      usage("block_zero", {"diff", "demo", "--block", "0"}, "--block 0 names no block")),
    qftest::case_name);

// The command words of the help's listing: each line under "commands:" is two spaces, the word,
// then at least one space and its help text.
std::vector<std::string> listed_command_words(const std::string& help) {
    const std::string heading = "\ncommands:\n";
    std::vector<std::string> words;
    const std::size_t commands = help.find(heading);
    if (commands == std::string::npos) {
        return words;
    }
    // The start of the next line is at most the size of the text, where compare sees an empty
    // string and ends the loop; a larger position would throw.
    for (std::size_t line = commands + heading.size(); help.compare(line, 2, "  ") == 0;) {
        const std::size_t end = help.find('\n', line);
        const std::size_t word_end = help.find(' ', line + 2);
        // Stops at a line with no newline, with no space after its word, or with a third leading
        // space, which leaves no word. The list then comes out short, and the newline count in the
        // help test exposes it.
        if (end == std::string::npos || word_end >= end || word_end == line + 2) {
            break;
        }
        // For the line "  init  start" at offset 0, the word ends at 6, so four characters are
        // taken from offset 2.
        words.push_back(help.substr(line + 2, word_end - line - 2));
        line = end + 1;
    }
    return words;
}

TEST(CliHelp, ListsUsageOptionsAndTheCommandWords) {
    TempDir dir;
    const qftest::ToolRun run = run_tool({"init", "demo", "-h"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(k_usage_start, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n\nQuillfen\n\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Private Key File Name (default: secret.qfs)"), std::string::npos) << run.out;
    const std::size_t commands = run.out.find("\ncommands:\n");
    ASSERT_NE(commands, std::string::npos) << run.out;
    // The listing runs to the end of the help, one word a line, each word once.
    const std::vector<std::string> words = listed_command_words(run.out);
    // The counted range starts at the newline before the heading, so the heading accounts for two
    // newlines and each word for one: fifteen words need seventeen. A stray line after the listing
    // breaks the sum.
    EXPECT_EQ(std::count(run.out.begin() + static_cast<std::ptrdiff_t>(commands), run.out.end(), '\n'),
              static_cast<std::ptrdiff_t>(words.size()) + 2)
        << run.out;
    for (const std::string& word : words) {
        EXPECT_NE(run.out.find("\n  " + word + " ", commands), std::string::npos) << word;
        EXPECT_EQ(std::count(words.begin(), words.end(), word), 1) << word;
    }
    // Scripts call these words: none may go. Words added later are checked through `words`.
    for (const char* word : {"pack", "unpack", "validate", "extract", "update", "init", "makekeys", "encrypt",
                             "decrypt", "decrypt_csv", "encrypt_csv", "log", "diff", "signkeys", "checkpoint"}) {
        EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
    for (const char* spelling : {"--help", "--h"}) {
        EXPECT_EQ(run_tool({spelling}, dir.path).out, run.out) << spelling;
    }
}

// Within single quotes the shell treats nothing as special, so only the quote itself needs care:
// it closes the string, adds an escaped quote and opens a new one, turning it's into 'it'\''s'. An
// empty word becomes two quotes and so remains an argument.
std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the binary in `cwd` with standard output on /dev/full, where every write fails.
qftest::ToolRun run_into_full_device(const std::vector<std::string>& args, const std::string& cwd) {
    // The error text is captured in a directory of its own, so that it does not show up when a
    // caller lists cwd.
    TempDir scratch;
    // The cd comes before the program is started, so a relative path to the binary would be looked
    // up from cwd.
    std::string command = "cd " + shell_quote(cwd) + " && " + shell_quote(QUILLFEN_BINARY);
    for (const std::string& arg : args) {
        command += " " + shell_quote(arg);
    }
    command += " >/dev/full 2>" + shell_quote(scratch.file("err"));
    const int raw = std::system(command.c_str());
    qftest::ToolRun run;
    // std::system returns a wait status, not the exit code, so it has to be unpacked. A shell that
    // did not exit normally gives -1, which matches no expected status.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.err = qftest::slurp(scratch.file("err"));
    return run;
}

// Every word the help lists runs a command: with standard output lost, each one either refuses
// for its missing target or input, or fails to print its result. An unknown word is refused.
TEST(CliHelp, EveryListedWordRunsACommand) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempDir dir;
    const std::vector<std::string> words = listed_command_words(run_tool({"--help"}, dir.path).out);
    // An empty list would let the loop below pass without running a single command.
    ASSERT_FALSE(words.empty());
    for (const std::string& word : words) {
        TempDir scratch;
        const qftest::ToolRun run = run_into_full_device({word}, scratch.path);
        // Status 2 comes from a command that misses its target or input, and 3 from one that got
        // as far as printing. An unknown word also ends with 2, so the status alone proves nothing
        // and the text is searched as well.
        EXPECT_TRUE(run.status == 2 || run.status == 3) << word << ": " << run.err;
        EXPECT_NE(run.err.find(k_error), std::string::npos) << word << ": " << run.err;
        EXPECT_EQ(run.err.find("unknown command"), std::string::npos) << word << ": " << run.err;
    }
    EXPECT_EQ(run_into_full_device({"list"}, dir.path).status, 2);
}

struct FullOutputCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};


class LostOutput : public ::testing::TestWithParam<FullOutputCase> {};

// Output that could not be written is a failure: the run must not end as if it had succeeded,
// and makekeys must stop before it writes any key.
TEST_P(LostOutput, IsAFailure) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempDir dir;
    const qftest::ToolRun run = run_into_full_device(GetParam().args, dir.path);
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // The row with status 2 is refused before it has a result to print, so its error is the usual
    // one and not the lost write.
    if (GetParam().status == 3) {
        EXPECT_EQ(run.err, k_error + "cannot write standard output: No space left on device\n");
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, LostOutput,
                         ::testing::Values(FullOutputCase{"version", {"--version"}, 3},
                                           FullOutputCase{"help", {"--help"}, 3},
                                           FullOutputCase{"makekeys", {"makekeys"}, 3},
                                           FullOutputCase{"unknown_word", {"list"}, 2}),
                         qftest::case_name);

}  // namespace
