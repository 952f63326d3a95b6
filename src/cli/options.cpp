/*
 * Turns the words of a command line into a filled CommandLine, or into a request for help, a
 * request for the version, or one rejection message, and writes the usage and help texts. One
 * constexpr table, k_options, drives both halves: its rows say how an argument is spelled, which
 * member of CommandLine it sets and how the help shows it. The parser classifies an argument
 * first, then matches it against the table and stores the result through the row's member pointer.
 * Matching and classification keep no state, so the same argument can be looked at twice, once as
 * the possible value of the option before it and once in its own right.
 */
#include "cli/options.hpp"

#include "common/names.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace qf {
namespace {

// The kind decides which member pointer of a row may be used: value rows need `field`, flag rows
// need `flag`, and help and version rows end the parse without storing anything.
enum class OptionKind { help, version, value, flag };

// One row of the option table. A value option stores its text in `field`; a flag sets `flag`.
struct OptionRow {
    std::string_view long_name;
    std::string_view short_name;  // empty when the option has none
    OptionKind kind;
    // Null in rows that are not value options. The parser dereferences it on the strength of
    // `kind` alone, so the two must agree.
    std::optional<std::string> CommandLine::*field;
    std::string_view value_name;
    // Serves twice: the parser stores it before reading any argument, and the help prints it. A
    // row that sets it needs a non-null `field`. The default of --checkpointkey stands in its help
    // text instead, so its member stays unset unless the option is given.
    const char* default_value;  // nullptr: absent unless given
    std::string_view help;
    // Last and defaulted to null, so that rows of the other kinds can leave it out.
    bool CommandLine::*flag = nullptr;  // a flag option sets it
};

// The options in the order the help lists them; help comes first. No long name may make a prefix
// of an older one ambiguous: --h, --t, --s, --p, --i, --o and --v each name one option alone.
constexpr std::array<OptionRow, 18> k_options = {{
    {"--help", "-h", OptionKind::help, nullptr, "", nullptr, "show this help and exit"},
    {"--text", "-t", OptionKind::value, &CommandLine::text, "TEXT", nullptr, "text"},
    {"--secretkeyfile", "-skf", OptionKind::value, &CommandLine::secretkeyfilename, "SECRETKEYFILENAME", k_private_key_file,
     "Private Key File Name"},
    {"--publickeyfile", "-pbkf", OptionKind::value, &CommandLine::publickeyfilename, "PUBLICKEYFILENAME", k_public_key_file,
     "Public Key File Name"},
    {"--infile", "-i", OptionKind::value, &CommandLine::infilename, "INFILENAME", nullptr, "Input File Name"},
    {"--outfile", "-o", OptionKind::value, &CommandLine::outfilename, "OUTFILENAME", "outfile.csv",
     "Output File Name"},
    {"--block", "-b", OptionKind::value, &CommandLine::block, "N", nullptr,
     "block N of the chain: 1 the first, -1 the last (extract, diff)"},
    {"--message", "-m", OptionKind::value, &CommandLine::message, "TEXT", nullptr,
     "the comment of the new block (update)"},
    {"--columns", "-c", OptionKind::value, &CommandLine::columns, "COLUMNS", nullptr,
     "Column Names, comma-separated (encrypt_csv)"},
    {"--checkpointkey", "", OptionKind::value, &CommandLine::checkpointkeyfilename, "CHECKPOINTKEYFILE", nullptr,
     "trusted public key that checks <target>.qfc (default: signing.qfp)"},
    {"--json", "", OptionKind::flag, nullptr, "", nullptr,
     "write JSON Lines on standard output (log, validate, diff, blame)", &CommandLine::json},
    {"--key", "", OptionKind::value, &CommandLine::key, "COLUMN", nullptr,
     "match records by this column (diff, blame; default: the first column)"},
    {"--force", "", OptionKind::flag, nullptr, "", nullptr, "replace an existing key pair (makekeys, signkeys)",
     &CommandLine::force},
    {"--declassify", "", OptionKind::value, &CommandLine::declassify, "COLUMN", nullptr,
     "store this encrypted column as typed from now on (update)"},
    {"--workers", "", OptionKind::value, &CommandLine::workers, "N", nullptr,
     "threads for cell encryption and decryption (default: one per usable CPU)"},
    {"--accept", "", OptionKind::flag, nullptr, "", nullptr,
     "sign blocks that no checkpoint you checked covers (update, edit, rekey, checkpoint)", &CommandLine::accept},
    {"--repin", "", OptionKind::flag, nullptr, "", nullptr,
     "pin the key of signing.qfs for <target>.qfl anew (checkpoint)", &CommandLine::repin},
    {"--version", "", OptionKind::version, nullptr, "", nullptr, "show the version number and exit"},
}};

struct Positional {
    std::string_view name;
    std::string_view help;
    bool required;
};

// Used for the usage and help texts only. The parser fills command and target by counting words,
// so a new row here also needs a branch there.
constexpr std::array<Positional, 2> k_positionals = {{
    {"command", "the command", true},
    {"target", "the target", false},
}};

constexpr std::string_view k_description = "Quillfen";

// A one-letter short option (-t, -i, -o) also takes its value glued on: -tVALUE.
bool takes_glued_value(const OptionRow& spec) {
    // Two characters means the dash and one letter. -skf and -pbkf are longer, so their value must
    // follow '=' or be the next argument.
    return spec.kind == OptionKind::value && spec.short_name.size() == 2;
}

// "-t/--text", or "--version" for an option without a short name.
std::string option_names(const OptionRow& spec) {
    std::string names;
    if (!spec.short_name.empty()) {
        names.append(spec.short_name).append("/");
    }
    names.append(spec.long_name);
    return names;
}

// An argument that names an option, with the value written into the same argument if any.
struct OptionMatch {
    // Points into k_options, which lives as long as the program, so a match can be copied freely.
    const OptionRow* spec = nullptr;
    // Absent and empty differ: --text has no value here and may take the next argument, while
    // --text= carries an empty string and takes nothing more.
    std::optional<std::string> value;
    std::string ambiguity;  // set instead of spec when a long prefix names several options
};

// Splits at the first '=' only, so --text=a=b gives the value a=b. An exact name wins at once;
// otherwise the name must be a prefix of exactly one row.
std::optional<OptionMatch> match_long(std::string_view arg) {
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
        value = std::string(arg.substr(eq + 1));
    }
    // Without this, --=x would leave the bare name "--", which is a prefix of every long name and
    // would be reported as ambiguous.
    if (name.size() <= 2) {
        return std::nullopt;
    }
    std::vector<const OptionRow*> candidates;
    for (const OptionRow& spec : k_options) {
        if (spec.long_name == name) {
            return OptionMatch{&spec, value, {}};
        }
        if (spec.long_name.starts_with(name)) {
            candidates.push_back(&spec);
        }
    }
    if (candidates.size() == 1) {
        return OptionMatch{candidates.front(), value, {}};
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // For example, --c fits --columns and --checkpointkey and gives "ambiguous option: --c could
    // match --columns, --checkpointkey"; --co and --ch are each unique.
    std::string ambiguity = "ambiguous option: " + std::string(name) + " could match";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ambiguity.append(i == 0 ? " " : ", ").append(candidates[i]->long_name);
    }
    return OptionMatch{nullptr, std::nullopt, ambiguity};
}

// Short options are matched whole (no abbreviation): -skf, -skf=VALUE, and -tVALUE for one letter.
std::optional<OptionMatch> match_short(std::string_view arg) {
    const std::size_t eq = arg.find('=');
    for (const OptionRow& spec : k_options) {
        if (spec.short_name.empty()) {
            continue;
        }
        if (arg == spec.short_name) {
            return OptionMatch{&spec, std::nullopt, {}};
        }
        if (eq != std::string_view::npos && arg.substr(0, eq) == spec.short_name) {
            return OptionMatch{&spec, std::string(arg.substr(eq + 1)), {}};
        }
    }
    // A second pass, so that whole names and the '=' form are tried on the full table first: -o=x
    // stores x, not =x. Here -b-1 gives -1, and -tabc=1 gives abc=1, because the text before its
    // '=' is no short name.
    for (const OptionRow& spec : k_options) {
        if (takes_glued_value(spec) && arg.starts_with(spec.short_name)) {
            return OptionMatch{&spec, std::string(arg.substr(2)), {}};
        }
    }
    return std::nullopt;
}

// The option that `arg` names, if it names one (or names several, for an ambiguous prefix).
std::optional<OptionMatch> match_option(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
        return std::nullopt;
    }
    return arg[1] == '-' ? match_long(arg) : match_short(arg);
}

// -5, -12, -1.5, -.5
bool looks_like_negative_number(std::string_view arg) {
    // The digits before the point may be missing but those after it may not: -.5 passes, -5. does
    // not, and -1.2.3 fails because its fraction would be 2.3.
    if (arg.size() < 2 || arg[0] != '-') {
        return false;
    }
    const std::string_view rest = arg.substr(1);
    const std::size_t dot = rest.find('.');
    const auto all_digits = [](std::string_view s) {
        for (char c : s) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    };
    if (dot == std::string_view::npos) {
        return all_digits(rest);
    }
    const std::string_view fraction = rest.substr(dot + 1);
    return !fraction.empty() && all_digits(rest.substr(0, dot)) && all_digits(fraction);
}

enum class ArgClass { positional, end_of_options, option };

// An argument that begins with '-' is an option (known or not) unless it is "-" alone, has the
// form of a negative number or holds a space and names no option; such an argument is a word.
ArgClass classify(std::string_view arg) {
    if (arg == "--") {
        return ArgClass::end_of_options;
    }
    if (arg.size() < 2 || arg[0] != '-') {
        return ArgClass::positional;
    }
    // Asked before the number and space tests, so "-t two words" passed as one argument is still
    // -t with a glued value, while "-x y", which names no option, becomes a word.
    if (match_option(arg)) {
        return ArgClass::option;
    }
    // This is what lets --block -1 work with a space between them: -1 counts as a word and can be
    // taken as the value.
    if (looks_like_negative_number(arg) || arg.find(' ') != std::string_view::npos) {
        return ArgClass::positional;
    }
    return ArgClass::option;
}

// Starts from a fresh result, so nothing parsed so far leaks out with the error.
ParseResult rejection(std::string error) {
    ParseResult result;
    result.action = ParseAction::reject;
    result.error = std::move(error);
    return result;
}

// "-skf SECRETKEYFILENAME", the form the usage line shows.
std::string usage_item(const OptionRow& spec) {
    std::string item(spec.short_name.empty() ? spec.long_name : spec.short_name);
    if (spec.kind == OptionKind::value) {
        item.append(" ").append(spec.value_name);
    }
    return item;
}

constexpr std::size_t k_help_column = 24;
constexpr std::size_t k_line_width = 80;

// One entry of an argument list: the invocation, then the help at column 24 (on its own line
// when the invocation is too long to leave room for it).
void append_entry(std::string& out, std::string_view invocation, std::string_view help) {
    std::string line = "  ";
    line.append(invocation);
    // Two spaces of indent and at least two before the help leave 20 characters for the
    // invocation. "--declassify COLUMN" has 19 and fits; "-i, --infile INFILENAME" has 23 and
    // sends its help to the next line.
    if (line.size() + 2 <= k_help_column) {
        line.append(k_help_column - line.size(), ' ');
    } else {
        line.append("\n").append(k_help_column, ' ');
    }
    out.append(line).append(help).append("\n");
}

// A whole number from 1 to 1024, in decimal digits.
bool is_thread_count(std::string_view text) {
    // The limit of four characters keeps std::stoi far from overflow, and the ban on a leading
    // zero rejects 0 as well as 08.
    if (text.empty() || text.size() > 4 || text.front() == '0') {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return std::stoi(std::string(text)) <= 1024;
}

}  // namespace

// Expects the arguments without the program name, since the first word becomes the command.
// Defaults go in first and options overwrite them, so the last of a repeated value option wins.
// Errors in a single option end the parse at once unless an unrecognised argument came earlier;
// then the list of those is the error.
ParseResult parse_command_line(std::span<const std::string> args) {
    ParseResult result;
    CommandLine& line = result.line;
    for (const OptionRow& spec : k_options) {
        if (spec.default_value != nullptr) {
            line.*spec.field = spec.default_value;
        }
    }

    // Once an unrecognised argument has been met the line is rejected; the rest is still read,
    // only to name every unrecognised argument in the one error.
    std::vector<std::string> unrecognised;
    std::size_t positionals = 0;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" even --json is a word, and a second "--" is one too.
        const ArgClass kind = options_ended ? ArgClass::positional : classify(arg);
        if (kind == ArgClass::end_of_options) {
            options_ended = true;
            continue;
        }
        // The words fill command, then target, wherever options stand around them.
        if (kind == ArgClass::positional) {
            if (positionals == 0) {
                line.command = arg;
            } else if (positionals == 1) {
                line.target = arg;
            } else {
                // A third word has no place to go and is reported together with the unknown
                // options.
                unrecognised.push_back(arg);
            }
            ++positionals;
            continue;
        }
        const std::optional<OptionMatch> match = match_option(arg);
        if (!match || match->spec == nullptr) {
            // An ambiguous prefix is reported by itself only when it is the first trouble met;
            // later ones join the unrecognised list.
            if (match && unrecognised.empty()) {
                return rejection(match->ambiguity);
            }
            unrecognised.push_back(arg);
            continue;
        }
        const OptionRow& spec = *match->spec;
        if (spec.kind == OptionKind::flag) {
            if (match->value && unrecognised.empty()) {
                return rejection("argument " + option_names(spec) + ": takes no value");
            }
            line.*spec.flag = true;
            continue;
        }
        if (spec.kind != OptionKind::value) {
            // Help and version do not rescue a line that already holds an unrecognised argument.
            if (!unrecognised.empty()) {
                continue;
            }
            if (match->value) {
                return rejection("argument " + option_names(spec) + ": takes no value");
            }
            // Returns before the checks at the end, so --help works without a command, and
            // arguments after it are not read.
            result.action = spec.kind == OptionKind::help ? ParseAction::show_help : ParseAction::show_version;
            return result;
        }
        if (match->value) {
            // Tested before the next argument is considered, so a value in the same argument may
            // begin with '-'.
            line.*spec.field = *match->value;
        } else if (i + 1 < args.size() && classify(args[i + 1]) == ArgClass::positional) {
            line.*spec.field = args[++i];
        } else if (unrecognised.empty()) {
            return rejection("argument " + option_names(spec) + ": expected one argument");
        }
        // outfilename has a default, so its content cannot show whether the user named a file;
        // this flag keeps that apart. Comparing the member pointer covers every spelling of the
        // option.
        line.outfile_given = line.outfile_given || spec.field == &CommandLine::outfilename;
    }

    if (!unrecognised.empty()) {
        std::string error = "unrecognised arguments:";
        for (const std::string& arg : unrecognised) {
            error.append(" ").append(arg);
        }
        return rejection(error);
    }
    if (positionals == 0) {
        return rejection("the following arguments are required: command");
    }
    // The one value whose form is checked here; the text is stored as given and not converted.
    if (line.workers && !is_thread_count(*line.workers)) {
        return rejection("argument --workers: expected a number of threads, 1 or more, not '" + *line.workers + "'");
    }
    return result;
}

std::string program_name(std::string_view argv0) {
    const std::size_t slash = argv0.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    // An empty argv[0], or one ending in '/', falls back to the fixed name so that the usage line
    // is never left without one.
    return name.empty() ? std::string("quillfen") : std::string(name);
}

// Wraps between items, never inside one, and indents further lines to the width of the lead.
std::string usage_text(std::string_view prog) {
    std::vector<std::string> items;
    for (const OptionRow& spec : k_options) {
        items.push_back("[" + usage_item(spec) + "]");
    }
    for (const Positional& positional : k_positionals) {
        items.push_back(positional.required ? std::string(positional.name) : "[" + std::string(positional.name) + "]");
    }
    const std::string lead = "usage: " + std::string(prog) + " ";
    std::string out = lead;
    std::size_t column = lead.size();
    bool line_empty = true;
    for (const std::string& item : items) {
        // With the name quillfen the lead takes 16 columns and the first three items reach 55; the
        // -pbkf item needs 1 + 25 more, making 81, so it starts a new line. An item too wide for
        // any line is still written, because an empty line is never broken again.
        if (!line_empty && column + 1 + item.size() > k_line_width) {
            out.append("\n").append(lead.size(), ' ');
            column = lead.size();
            line_empty = true;
        }
        if (!line_empty) {
            out.append(" ");
            ++column;
        }
        out.append(item);
        column += item.size();
        line_empty = false;
    }
    out.append("\n");
    return out;
}

std::string help_text(std::string_view prog, std::string_view epilog) {
    std::string out = usage_text(prog);
    out.append("\n").append(k_description).append("\n\npositional arguments:\n");
    for (const Positional& positional : k_positionals) {
        append_entry(out, positional.name, positional.help);
    }
    out.append("\noptions:\n");
    for (const OptionRow& spec : k_options) {
        std::string invocation;
        if (!spec.short_name.empty()) {
            invocation.append(spec.short_name).append(", ");
        }
        invocation.append(spec.long_name);
        if (spec.kind == OptionKind::value) {
            invocation.append(" ").append(spec.value_name);
        }
        std::string help(spec.help);
        // Gives, for example, "Output File Name (default: outfile.csv)".
        if (spec.default_value != nullptr) {
            help.append(" (default: ").append(spec.default_value).append(")");
        }
        append_entry(out, invocation, help);
    }
    out.append(
        "\n"
        "Options may stand before, between or after the command and the target.\n"
        "A long option may be shortened to any unique prefix: --sec, --secret...\n"
        "A value that begins with '-' is given after '=': --text=-x.\n"
        "After '--' every argument is a word, not an option.\n");
    // The blank line belongs to the epilog, so without one the help ends right after the notes.
    if (!epilog.empty()) {
        out.append("\n").append(epilog);
    }
    return out;
}

}  // namespace qf
