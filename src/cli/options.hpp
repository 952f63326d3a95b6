#pragma once
// The command line: one table of options, a hand-written parser over it, and the usage and help
// texts generated from the same table.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf {

// The parsed command line. An absent field (nullopt) differs from an empty text; the fields that
// have a default (the two key files and the output file) always hold a text after parsing.
struct CommandLine {
    std::string command;
    std::optional<std::string> target;
    std::optional<std::string> text;
    std::optional<std::string> secretkeyfilename;
    std::optional<std::string> publickeyfilename;
    std::optional<std::string> infilename;
    std::optional<std::string> outfilename;
    std::optional<std::string> block;
    std::optional<std::string> message;
    bool outfile_given = false;  // --outfile was on the line, not only its default
    std::optional<std::string> columns;
    std::optional<std::string> checkpointkeyfilename;  // absent: signing.qfp
    bool json = false;                // --json: JSON Lines on standard output
    std::optional<std::string> key;   // the key column's header name
    bool force = false;  // makekeys, signkeys: replace an existing key pair
    std::optional<std::string> declassify;             // update: a column to store as typed from now on
    std::optional<std::string> workers;                // absent: one per usable CPU
    bool accept = false;  // --accept: sign blocks that no checkpoint the user checked covers
    bool repin = false;   // --repin: pin signing.qfs's key for the ledger anew

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

enum class ParseAction { run, show_help, show_version, reject };

// What the parser decided: run `line`, show the help or the version, or reject with `error`.
struct ParseResult {
    ParseAction action = ParseAction::run;
    CommandLine line;
    std::string error;  // for reject: the fault in a few words, e.g. "unrecognised arguments: -x"
};

// Parses the arguments after the program name, left to right; the first decisive thing reached
// (help, version or a fault) wins, so nothing after it is looked at for effect.
ParseResult parse_command_line(std::span<const std::string> args);

// The program's name for usage and errors: the last path component of argv[0].
std::string program_name(std::string_view argv0);

// The usage line(s), ending in a line end.
std::string usage_text(std::string_view prog);

// The whole help: usage, description, arguments, options, notes, then `epilog` as given.
std::string help_text(std::string_view prog, std::string_view epilog);

}  // namespace qf
