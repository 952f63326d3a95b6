/*
 * Feeds argument words to the command line parser and compares what comes back with tables of
 * expected results. Each row is built by a helper that fixes the expected action; one
 * parameterised test parses the row's words, compares the action first, then the part of the
 * result that this action gives meaning to. Expected records start from the defaults and are
 * changed field by field, so a row shows just what its words alter. The last tests check the
 * program name, usage and help text directly.
 */
#include "cli/options.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qf {

// GoogleTest finds this by argument-dependent lookup when a comparison of two records fails, so it
// has to stand in the namespace of CommandLine.
void PrintTo(const CommandLine& line, std::ostream* os) {
    // An absent value prints as the bare word absent and an empty one as two quotes, because the
    // tables tell them apart: --text= gives an empty value, no --text gives none.
    const auto show = [os](const char* name, const std::optional<std::string>& value) {
        *os << " " << name << "=" << (value ? "'" + *value + "'" : std::string("absent"));
    };
    *os << "command='" << line.command << "'";
    show("target", line.target);
    show("text", line.text);
    show("skf", line.secretkeyfilename);
    show("pbkf", line.publickeyfilename);
    show("in", line.infilename);
    show("out", line.outfilename);
    show("columns", line.columns);
    show("checkpointkey", line.checkpointkeyfilename);
    show("workers", line.workers);
}

}  // namespace qf

namespace {

using qftest::PrintTo;

using qf::CommandLine;
using qf::ParseAction;
using Field = std::optional<std::string> CommandLine::*;

// The record for `command` and `target` with every option at its default.
CommandLine parsed(std::string command, std::optional<std::string> target = std::nullopt) {
    CommandLine line;
    line.command = std::move(command);
    line.target = std::move(target);
    // These three file names have defaults, so they are present even when the words name no file.
    // Apart from the target, the other optional strings stay absent until a row sets them.
    line.secretkeyfilename = "secret.qfs";
    line.publickeyfilename = "public.qfp";
    line.outfilename = "outfile.csv";
    return line;
}

// Takes the record by value and returns it, so calls nest and each layer sets one more field: the
// long_prefixes row goes through four layers. The pointer to member lets one helper serve every
// optional string.
CommandLine with(CommandLine line, Field field, std::string value) {
    line.*field = std::move(value);
    // The name alone cannot show whether an output file was asked for, since the user may type the
    // default. With "-o outfile.csv" the expected record differs from the plain defaults in this
    // flag alone. The left operand keeps the flag set when an outer call changes some other field.
    line.outfile_given = line.outfile_given || field == &CommandLine::outfilename;
    return line;
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    ParseAction action;
    CommandLine expected;  // compared when the line runs
    std::string error;     // for a rejection: the whole fault
};


// The braces fill ParseCase in declaration order, so a member added in the middle must be added
// here and in the two helpers below.
ParseCase runs(const char* name, std::vector<std::string> args, CommandLine expected) {
    return {name, std::move(args), ParseAction::run, std::move(expected), {}};
}
ParseCase shows(const char* name, std::vector<std::string> args, ParseAction action) {
    return {name, std::move(args), action, {}, {}};
}
ParseCase rejects(const char* name, std::vector<std::string> args, std::string error) {
    return {name, std::move(args), ParseAction::reject, {}, std::move(error)};
}

// The fixture holds no state; it lets the three tables below share one test body, each under its
// own prefix.
class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, GivesTheRecordOrTheFault) {
    const ParseCase& c = GetParam();
    const qf::ParseResult result = qf::parse_command_line(c.args);
    // Stops the test at a wrong action, because the record and the error would then belong to a
    // different outcome. The streamed error tells why a line that should run was refused.
    ASSERT_EQ(result.action, c.action) << result.error;
    if (c.action == ParseAction::run) {
        EXPECT_EQ(result.line, c.expected);
    }
    if (c.action == ParseAction::reject) {
        EXPECT_EQ(result.error, c.error);
    }
}

// `line` with the flag `flag` set.
CommandLine flagged(CommandLine line, bool CommandLine::*flag) {
    line.*flag = true;
    return line;
}

// Five rows expect this one record: they give the same key file before, between or after the
// words, by short name, long name or prefix, and with or without an equals sign.
const CommandLine k_unpack_with_key = with(parsed("unpack", "demo"), &CommandLine::secretkeyfilename, "k.qfs");

// A long name may be cut to a prefix that fits one option, and a one-letter option may have its
// value glued on. The last value wins, so -b-2 followed by --bl=3 leaves block at 3. A word that
// starts with a hyphen still counts as a plain word when it is a negative number, contains a space
// or is a lone hyphen; other such text needs an equals sign, gluing or an earlier double hyphen.
// Values stay as typed: a block of 2..-1 is not interpreted here.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseCommandLine,
    ::testing::Values(
        runs("command_alone", {"init"}, parsed("init")), runs("command_and_target", {"init", "demo"}, parsed("init", "demo")),
        runs("option_before_command", {"-skf", "k.qfs", "unpack", "demo"}, k_unpack_with_key),
        runs("option_after_target", {"unpack", "demo", "--sec=k.qfs"}, k_unpack_with_key),
        runs("option_between_command_and_target", {"unpack", "-skf", "k.qfs", "demo"}, k_unpack_with_key),
        runs("long_with_separate_value", {"unpack", "demo", "--secretkeyfile", "k.qfs"}, k_unpack_with_key),
        runs("short_with_equals", {"unpack", "demo", "-skf=k.qfs"}, k_unpack_with_key),
        runs("long_prefixes", {"x", "--t", "a", "--p", "b", "--i=c", "--o", "d"},
             with(with(with(with(parsed("x"), &CommandLine::text, "a"), &CommandLine::publickeyfilename, "b"),
                       &CommandLine::infilename, "c"),
                  &CommandLine::outfilename, "d")),
        runs("public_key_short", {"pack", "demo", "-pbkf", "p.qfp"},
             with(parsed("pack", "demo"), &CommandLine::publickeyfilename, "p.qfp")),
        runs("glued_one_letter_values", {"decrypt_csv", "-iin.csv", "-oout.csv"},
             with(with(parsed("decrypt_csv"), &CommandLine::infilename, "in.csv"), &CommandLine::outfilename,
                  "out.csv")),
        runs("glued_value_may_begin_with_hyphen", {"encrypt", "-t-x"}, with(parsed("encrypt"), &CommandLine::text, "-x")),
        runs("equals_value_may_begin_with_hyphen", {"encrypt", "--text=-x"},
             with(parsed("encrypt"), &CommandLine::text, "-x")),
        runs("value_keeps_later_equals_signs", {"encrypt", "-t=a=b"}, with(parsed("encrypt"), &CommandLine::text, "a=b")),
        runs("empty_value_is_present", {"encrypt", "--text="}, with(parsed("encrypt"), &CommandLine::text, "")),
        runs("last_value_wins", {"encrypt", "-t", "a", "--text", "b"}, with(parsed("encrypt"), &CommandLine::text, "b")),
        runs("negative_numbers_are_values", {"encrypt", "-t", "-5"}, with(parsed("encrypt"), &CommandLine::text, "-5")),
        runs("negative_fraction_is_value", {"encrypt", "-t", "-1.5"},
             with(parsed("encrypt"), &CommandLine::text, "-1.5")),
        runs("negative_number_is_target", {"init", "-.5"}, parsed("init", "-.5")),
        runs("hyphen_word_with_space_is_value", {"encrypt", "--text", "-a b"},
             with(parsed("encrypt"), &CommandLine::text, "-a b")),
        runs("hyphen_word_with_space_is_target", {"init", "-x y"}, parsed("init", "-x y")),
        runs("lone_hyphen_is_a_word", {"init", "-"}, parsed("init", "-")),
        runs("empty_command_word", {""}, parsed("")),
        runs("double_hyphen_ends_options", {"init", "--", "--help"}, parsed("init", "--help")),
        runs("double_hyphen_before_command", {"--", "-x", "-t"}, parsed("-x", "-t")),
        runs("value_is_not_the_command", {"-t", "init", "encrypt"}, with(parsed("encrypt"), &CommandLine::text, "init")),
        runs("block_takes_a_negative_number", {"extract", "demo", "--block", "-1"},
             with(parsed("extract", "demo"), &CommandLine::block, "-1")),
        runs("block_glued_and_after_equals", {"diff", "-b-2", "--bl=3"}, with(parsed("diff"), &CommandLine::block, "3")),
        runs("message_by_prefix", {"update", "--mes", "why", "demo"},
             with(parsed("update", "demo"), &CommandLine::message, "why")),
        runs("outfile_given_as_its_default_is_given", {"extract", "-o", "outfile.csv"},
             with(parsed("extract"), &CommandLine::outfilename, "outfile.csv")),
        runs("columns_long_and_prefix", {"encrypt_csv", "--columns", "a,b", "--col=c"},
             with(parsed("encrypt_csv"), &CommandLine::columns, "c")),
        runs("columns_short_and_glued", {"encrypt_csv", "-c", "card", "-ccard,pin"},
             with(parsed("encrypt_csv"), &CommandLine::columns, "card,pin")),
        runs("columns_empty_value_is_present", {"encrypt_csv", "--co="},
             with(parsed("encrypt_csv"), &CommandLine::columns, "")),
        runs("checkpoint_key_absent_unless_given", {"validate", "demo"}, parsed("validate", "demo")),
        runs("checkpoint_key_by_prefix", {"validate", "demo", "--ch=k.qfp"},
             with(parsed("validate", "demo"), &CommandLine::checkpointkeyfilename, "k.qfp")),
        runs("checkpoint_key_whole", {"--checkpointkey", "k.qfp", "unpack", "demo"},
             with(parsed("unpack", "demo"), &CommandLine::checkpointkeyfilename, "k.qfp")),
        runs("json_flag_and_its_prefix", {"log", "--j", "demo"}, flagged(parsed("log", "demo"), &CommandLine::json)),
        runs("force_flag_by_prefix", {"makekeys", "--f"}, flagged(parsed("makekeys"), &CommandLine::force)),
        runs("key_by_prefix_with_a_range", {"diff", "--k=id", "demo", "-b", "2..-1"},
             with(with(parsed("diff", "demo"), &CommandLine::key, "id"), &CommandLine::block, "2..-1")),
        runs("workers_by_prefix", {"extract", "demo", "--w=7"}, with(parsed("extract", "demo"), &CommandLine::workers, "7")),
        runs("workers_whole", {"--workers", "1", "decrypt_csv"}, with(parsed("decrypt_csv"), &CommandLine::workers, "1"))),
    qftest::case_name);

// Words are taken from left to right, and the first help or version option settles the outcome:
// what follows it, such as an unknown -x or a -t without its value, is not reported. The
// fault_before rows in the next table show the opposite order.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, ParseCommandLine,
    ::testing::Values(shows("help_short", {"-h"}, ParseAction::show_help),
                      shows("help_prefix", {"--he"}, ParseAction::show_help),
                      shows("help_needs_no_command", {"--help"}, ParseAction::show_help),
                      shows("version_alone", {"--version"}, ParseAction::show_version),
                      shows("version_prefix", {"--v"}, ParseAction::show_version),
                      shows("version_after_words", {"init", "demo", "--version"}, ParseAction::show_version),
                      shows("version_before_a_fault", {"--version", "-x", "a", "b", "c"}, ParseAction::show_version),
                      shows("first_of_help_and_version_wins", {"--version", "-h"}, ParseAction::show_version),
                      shows("help_before_missing_value", {"encrypt", "-h", "-t"}, ParseAction::show_help)),
    qftest::case_name);

// An unknown word does not end the scan: for init -x demo extra --y -t v, demo and the pair -t v
// are still accepted, and the three leftovers are reported together in the order typed. A help or
// version option after such a fault does not hide it. The short names of several letters take
// neither a glued value nor an abbreviation, so -skfk.qfs and -sk are both unknown. The workers
// count, unlike the block, is checked while parsing.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseCommandLine,
    ::testing::Values(
        rejects("nothing", {}, "the following arguments are required: command"),
        rejects("options_only", {"-t", "x", "--sec", "k"}, "the following arguments are required: command"),
        rejects("double_hyphen_only", {"--"}, "the following arguments are required: command"),
        rejects("third_word", {"init", "a", "b"}, "unrecognised arguments: b"),
        rejects("unknown_short", {"init", "demo", "-x"}, "unrecognised arguments: -x"),
        rejects("unknown_long_with_value", {"init", "--zz=3"}, "unrecognised arguments: --zz=3"),
        rejects("prefix_of_two_new_options", {"encrypt_csv", "--c", "x"},
                "ambiguous option: --c could match --columns, --checkpointkey"),
        rejects("every_unrecognised_argument_listed", {"init", "-x", "demo", "extra", "--y", "-t", "v"},
                "unrecognised arguments: -x extra --y"),
        rejects("fault_before_version", {"init", "-x", "--version"}, "unrecognised arguments: -x"),
        rejects("fault_before_help", {"init", "a", "b", "-h"}, "unrecognised arguments: b"),
        rejects("glued_secret_key_file", {"-skfk.qfs", "unpack", "demo"}, "unrecognised arguments: -skfk.qfs"),
        rejects("glued_public_key_file", {"pack", "demo", "-pbkfp.qfp"}, "unrecognised arguments: -pbkfp.qfp"),
        rejects("short_names_not_abbreviated", {"unpack", "-sk", "k"}, "unrecognised arguments: -sk"),
        rejects("not_a_prefix", {"unpack", "--skf", "k"}, "unrecognised arguments: --skf"),
        rejects("flag_with_glued_letters", {"-hx"}, "unrecognised arguments: -hx"),
        rejects("triple_hyphen", {"init", "---text"}, "unrecognised arguments: ---text"),
        rejects("value_missing_at_end", {"encrypt", "-t"}, "argument -t/--text: expected one argument"),
        rejects("value_is_an_option", {"encrypt", "-t", "-x"}, "argument -t/--text: expected one argument"),
        rejects("value_is_a_known_option", {"encrypt", "--text", "--version"},
                "argument -t/--text: expected one argument"),
        rejects("value_is_double_hyphen", {"encrypt", "-t", "--", "x"}, "argument -t/--text: expected one argument"),
        rejects("key_file_value_missing", {"unpack", "demo", "--secretkeyfile"},
                "argument -skf/--secretkeyfile: expected one argument"),
        rejects("public_key_value_missing", {"-pbkf"}, "argument -pbkf/--publickeyfile: expected one argument"),
        rejects("infile_value_missing", {"decrypt_csv", "-i"}, "argument -i/--infile: expected one argument"),
        rejects("outfile_value_missing", {"decrypt_csv", "--out"}, "argument -o/--outfile: expected one argument"),
        rejects("columns_value_missing", {"encrypt_csv", "-c"}, "argument -c/--columns: expected one argument"),
        rejects("version_with_value", {"--version=1"}, "argument --version: takes no value"),
        rejects("json_with_value", {"log", "--json=1"}, "argument --json: takes no value"),
        rejects("help_with_value", {"-h=x"}, "argument -h/--help: takes no value"),
        // The checkpoint key has no short form: -ck is -c with its value glued on.
        runs("checkpoint_key_has_no_short_form", {"validate", "-ck", "demo"},
             with(parsed("validate", "demo"), &CommandLine::columns, "k")),
        rejects("checkpoint_key_value_missing", {"validate", "demo", "--checkpointkey"},
                "argument --checkpointkey: expected one argument"),
        rejects("workers_zero", {"extract", "demo", "--workers", "0"},
                "argument --workers: expected a number of threads, 1 or more, not '0'"),
        rejects("workers_negative", {"extract", "demo", "--workers", "-2"},
                "argument --workers: expected a number of threads, 1 or more, not '-2'"),
        rejects("workers_not_a_number", {"extract", "demo", "--workers=two"},
                "argument --workers: expected a number of threads, 1 or more, not 'two'")),
    qftest::case_name);

TEST(ProgramName, IsTheLastPathComponent) {
    EXPECT_EQ(qf::program_name("/usr/local/bin/quillfen"), "quillfen");
    EXPECT_EQ(qf::program_name("./qf"), "qf");
    EXPECT_EQ(qf::program_name("quillfen"), "quillfen");
    // An empty last component falls back to the fixed name: the empty string has no text at all,
    // and "odd/" has nothing after its slash.
    EXPECT_EQ(qf::program_name(""), "quillfen");
    EXPECT_EQ(qf::program_name("odd/"), "quillfen");
}

TEST(Usage, NamesTheProgramEveryOptionAndBothWords) {
    const std::string usage = qf::usage_text("qf");
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    EXPECT_EQ(usage.rfind("usage: qf [-h] [-t TEXT] [-skf SECRETKEYFILENAME]", 0), 0u) << usage;
    // The line may wrap between any two items, the two words included.
    for (const char* item : {"[-pbkf PUBLICKEYFILENAME]", "[-i INFILENAME]", "[-o OUTFILENAME]", "[-b N]", "[-m TEXT]",
                             "[-c COLUMNS]",
                             "[--version]", " command", "[target]\n"}) {
        // The space before "command" keeps that item from matching inside a longer word, and the
        // newline after "[target]" requires it to end its line.
        EXPECT_NE(usage.find(item), std::string::npos) << item;
    }
    std::size_t start = 0;
    while (start < usage.size()) {
        const std::size_t end = usage.find('\n', start);
        // Has to end the test: without a closing newline, end is npos, end + 1 wraps round to 0,
        // and the loop would start over for ever.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 80u) << usage;
        start = end + 1;
    }
}

TEST(Help, ListsTheArgumentsAndOptionsInTableOrder) {
    const std::string help = qf::help_text("quillfen", "commands:\n  init  start\n");
    EXPECT_EQ(help.rfind(qf::usage_text("quillfen") + "\nQuillfen\n\npositional arguments:\n", 0), 0u) << help;
    EXPECT_NE(help.find("  command               the command\n  target                the target\n"),
              std::string::npos)
        << help;
    // Holds where the previous entry was found. Each entry must lie further on, which fixes the
    // order of the listing and not only its content.
    std::size_t last = 0;
    for (const char* entry : {"-h, --help", "-t, --text TEXT  ", "-skf, --secretkeyfile SECRETKEYFILENAME\n",
                              "Private Key File Name (default: secret.qfs)\n",
                              "-pbkf, --publickeyfile PUBLICKEYFILENAME\n",
                              "Public Key File Name (default: public.qfp)\n", "-i, --infile INFILENAME\n",
                              "Input File Name\n", "-o, --outfile OUTFILENAME\n",
                              "Output File Name (default: outfile.csv)\n", "--version  "}) {
        // Each search starts from the top, where the usage text stands, so entries are spelled as
        // the listing alone has them: "-t, --text" with its comma where the usage has "[-t TEXT]",
        // and "--version" with two spaces where the usage has a closing bracket.
        const std::size_t at = help.find(entry);
        ASSERT_NE(at, std::string::npos) << entry << "\n" << help;
        EXPECT_GT(at, last) << entry;
        last = at;
    }
    EXPECT_TRUE(help.ends_with("\ncommands:\n  init  start\n")) << help;
}

}  // namespace
