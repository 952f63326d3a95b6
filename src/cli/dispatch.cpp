#include "cli/dispatch.hpp"

#include "cli/options.hpp"
#include "common/error.hpp"
#include "common/lock.hpp"
#include "common/names.hpp"
#include "common/project.hpp"
#include "common/state_directory.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "formats/chain.hpp"
#include "formats/report.hpp"
#include "operations/checkpoint_commands.hpp"
#include "operations/history_commands.hpp"
#include "operations/key_commands.hpp"
#include "operations/ledger_commands.hpp"
#include "operations/packed_commands.hpp"
#include "operations/table_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <cstdio>
#include <cstring>
#include <span>

namespace qf {
namespace {

static_assert(VERSION == QUILLFEN_VERSION, "the version constant and the build's project version differ");

// Writes `text` and a line end to standard output; write errors surface in finish_output().
void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Standard output carries the command's result: a run whose output was lost has not succeeded.
void finish_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int err = errno;
        std::string message = "cannot write standard output";
        if (err != 0) {
            message.append(": ").append(std::strerror(err));
        }
        fail(message);
    }
}

// The project that the target names, built once for the command.
Project need_project(const CommandLine& line) {
    if (!line.target) {
        fail("missing target: '" + line.command + "' needs a project name, as in 'quillfen " + line.command +
             " demo'");
    }
    return project_named(*line.target);
}

// Takes the project's lock, saying on standard error when another run holds it.
ProjectLock lock_project(const Project& project) {
    return ProjectLock(project.ledger, k_lock_wait, [&project](const std::string& holder) {
        const std::string waiting = "quillfen: waiting for another run in the directory of '" + project.ledger +
                                    "'" + holder + " to finish\n";
        std::fputs(waiting.c_str(), stderr);
    });
}

const std::string& need_text(const CommandLine& line) {
    if (!line.text) {
        fail("missing --text: '" + line.command + "' needs the value to work on, as in 'quillfen " + line.command +
             " --text VALUE'");
    }
    return *line.text;
}

std::string count_text(int errors) { return std::to_string(errors); }

// "quillfen: encrypted 3 cells before storing the snapshot: 2 in column 4 'card', 1 in column 5 'pin'"
std::string describe_encrypted(const std::vector<EncryptedColumn>& columns) {
    std::size_t total = 0;
    std::string each;
    for (const EncryptedColumn& column : columns) {
        total += column.cells;
        each += (each.empty() ? ": " : ", ") + std::to_string(column.cells) + " in column " +
                std::to_string(column.position);
        if (!column.name.empty()) {
            each += " '" + printable(column.name) + "'";
        }
    }
    return "quillfen: encrypted " + std::to_string(total) + (total == 1 ? " cell" : " cells") +
           " before storing the snapshot" + each;
}

// The report's lines on standard error, in its order. Notices are built from texts that a ledger
// or a checkpoint may hold; they are shown printable.
void show_report(const Report& report) {
    std::string lines;
    if (!report.encrypted.empty()) {
        lines += describe_encrypted(report.encrypted) + "\n";
    }
    for (const BadBlock& block : report.bad) {
        lines += describe_bad_block(block) + "\n";
    }
    for (const UncoveredElement& element : report.uncovered) {
        lines += printable(describe_uncovered(element)) + "\n";
    }
    for (const std::string& notice : report.notices) {
        lines += "quillfen: " + printable(notice) + "\n";
    }
    std::fputs(lines.c_str(), stderr);
}

const std::string& checkpoint_key(const CommandLine& line) {
    static const std::string fallback = k_signing_public_key_file;
    return line.checkpointkeyfilename ? *line.checkpointkeyfilename : fallback;
}

// The user's trust store, found from this process's environment.
TrustStore trust_store(const CommandLine& line) {
    return open_trust_store(read_state_environment(), line.repin);
}

std::string abbreviated_digest(std::string_view digest) {
    if (digest.empty()) {
        return "(empty)";
    }
    if (digest.size() <= k_digest_shown) {
        return printable(digest);
    }
    std::size_t cut = k_digest_shown;
    while (cut > 0 && (static_cast<unsigned char>(digest[cut]) & 0xC0) == 0x80) {
        --cut;  // never split a UTF-8 sequence
    }
    return printable(digest.substr(0, cut)) + "...";
}

// The first characters of a stored digest, as log shows them.
std::string log_digest(std::string_view digest) {
    if (digest.empty()) {
        return "(empty)";
    }
    std::size_t cut = std::min(digest.size(), k_digest_shown);
    while (cut < digest.size() && cut > 0 && (static_cast<unsigned char>(digest[cut]) & 0xC0) == 0x80) {
        --cut;  // never split a UTF-8 sequence
    }
    return printable(digest.substr(0, cut));
}

int run_pack(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    pack_ledger(project, *line.publickeyfilename);
    print_line("The Ledger has been sucessfully packed with " + count_text(0) + " errors.");
    return k_status_done;
}

int run_unpack(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    const Report report = unpack_chain(project, *line.secretkeyfilename, checkpoint_key(line), trust_store(line));
    show_report(report);
    print_line("The Quillfen has been validated with " + count_text(report.errors) + " errors");
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

int run_validate(const CommandLine& line) {
    const Project project = need_project(line);
    const Report report = validate_ledger(project, checkpoint_key(line), trust_store(line));
    show_report(report);
    print_line("The ledger has been validated with " + count_text(report.errors) + " errors");
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

// The value of --block: a whole number other than 0, negative counting from the end.
long long block_number(const std::string& value) {
    std::string_view digits = value;
    const bool negative = digits.starts_with('-');
    if (negative) {
        digits.remove_prefix(1);
    }
    long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
        fail("--block takes a block number, 1 for the first block or -1 for the last, not '" + printable(value) + "'");
    }
    if (ec == std::errc::result_out_of_range) {
        n = std::numeric_limits<long long>::max();  // beyond any chain, so reported as such
    }
    if (n == 0) {
        fail("--block 0 names no block: blocks count from 1, or from -1 for the last");
    }
    return negative ? -n : n;
}

int run_extract(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    if (line.block) {
        // Only with --block does --outfile count, so that extract alone writes <target>.csv as it always has.
        const long long block = block_number(*line.block);
        extract_block(project, *line.secretkeyfilename, block, line.outfile_given ? *line.outfilename : project.csv);
    } else {
        show_report(extract_csv(project, *line.secretkeyfilename, checkpoint_key(line), trust_store(line)));
    }
    print_line("The csv has been extracted to the current directory with " + count_text(0) + " errors");
    return k_status_done;
}

int run_update(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    const Report report = update_ledger(project, *line.publickeyfilename,
                                        line.message ? std::string_view(*line.message) : k_update_comment,
                                        trust_store(line), line.accept);
    show_report(report);
    print_line("The ledgerv has been updated with " + count_text(report.errors) + " errors");
    return k_status_done;
}

int run_init(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    initialize_project(project);
    print_line("The project " + project.name + " was initialized with " + count_text(0) + " errors");
    return k_status_done;
}

// The line comes first and is flushed, so the user sees it while the slow key generation runs.
int run_makekeys(const CommandLine&) {
    print_line("Public key and secret keys will be written to the current directory");
    finish_output();
    make_keys();
    return k_status_done;
}

int run_encrypt(const CommandLine& line) {
    const std::string& text = need_text(line);
    print_line(encrypt_text(*line.publickeyfilename, text));
    return k_status_done;
}

int run_decrypt(const CommandLine& line) {
    const std::string& text = need_text(line);
    print_line(decrypt_text(*line.secretkeyfilename, text));
    return k_status_done;
}

int run_decrypt_csv(const CommandLine& line) {
    if (!line.infilename) {
        fail("missing --infile: 'decrypt_csv' needs the CSV file to decrypt, as in 'quillfen decrypt_csv -i in.csv'");
    }
    decrypt_csv(*line.infilename, *line.outfilename, *line.secretkeyfilename);
    return k_status_done;
}

// One line per block: number, time, digest, records, comment, then the marks, separated by tabs.
int run_log(const CommandLine& line) {
    const Project project = need_project(line);
    const Report report = log_ledger(project, checkpoint_key(line), [](const LogEntry& entry) {
        std::string text = std::to_string(entry.position) + "\t" + printable(entry.datetime) + "\t" +
                           log_digest(entry.stored_hash) + "\t" + std::to_string(entry.records) + "\t" +
                           printable(entry.comment);
        if (entry.bad) {
            text += "\tbad";
        }
        if (entry.checkpoint) {
            text += "\tcheckpoint";
        }
        print_line(text);
    }, trust_store(line));
    show_report(report);
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

// Exit statuses as diff(1) gives them: 0 equal, 1 different.
int run_diff(const CommandLine& line) {
    const Project project = need_project(line);
    const auto out = [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); };
    const Report report = line.block ? diff_block(project, *line.secretkeyfilename, block_number(*line.block), out)
                                     : diff_working_csv(project, *line.secretkeyfilename, out);
    show_report(report);
    return report.differ ? k_status_different : k_status_done;
}

int run_encrypt_csv(const CommandLine& line) {
    if (!line.infilename) {
        fail("missing --infile: 'encrypt_csv' needs the CSV file to encrypt, as in 'quillfen encrypt_csv -i in.csv "
             "--columns card'");
    }
    if (!line.columns) {
        fail("missing --columns: 'encrypt_csv' needs the names of the columns to encrypt, as in 'quillfen "
             "encrypt_csv -i in.csv --columns card,pin'");
    }
    encrypt_csv(*line.infilename, *line.outfilename, *line.columns, *line.publickeyfilename);
    return k_status_done;
}

int run_signkeys(const CommandLine&) {
    const bool replaced = make_signing_key_pair();
    print_line(std::string("Signing keys have been written to ") + k_signing_public_key_file + " and " +
               k_signing_private_key_file + (replaced ? ", replacing the previous pair" : ""));
    return k_status_done;
}

int run_checkpoint(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    const CheckpointResult result = checkpoint_ledger(project, trust_store(line), line.accept);
    Report report;
    report.notices = result.notices;
    show_report(report);
    print_line("The ledger " + project.ledger + " has been checkpointed at block " + std::to_string(result.blocks) +
               " in " + project.checkpoint);
    return k_status_done;
}

// One command: its word, its line in the help, and the function that runs it.
struct Command {
    std::string_view word;
    std::string_view help;
    int (*handler)(const CommandLine&);
};

// The commands in the order their words are tested and the help lists them.
constexpr std::array<Command, 15> k_commands = {{
    {PACK, "encrypt <target>.qfl into <target>.qfk for the public key file", run_pack},
    {UNPACK, "decrypt <target>.qfk, validate it and, if sound, extract it", run_unpack},
    {VALIDATE, "count the blocks of <target>.qfl whose digest does not match", run_validate},
    {EXTRACT, "write the last snapshot (or --block N) of <target>.qfl to <target>.csv decrypted", run_extract},
    {UPDATE, "append <target>.csv to <target>.qfl as a new block", run_update},
    {INIT, "start project <target>: <target>.qfl and <target>.csv", run_init},
    {MAKEKEY, "write a new key pair to public.qfp and secret.qfs", run_makekeys},
    {ENCRYPT_TEXT, "print --text encrypted under the public key file", run_encrypt},
    {DECRYPT_TEXT, "print the plain text of the encrypted value --text", run_decrypt},
    {DECRYPT_CSV, "copy --infile to --outfile, every cell that decrypts decrypted", run_decrypt_csv},
    {LOG, "list the blocks of <target>.qfl: number, time, digest, records, comment", run_log},
    {DIFF, "show what <target>.csv changes (--block N: what block N changed)", run_diff},
    {ENCRYPT_CSV, "copy --infile to --outfile, the cells of --columns encrypted", run_encrypt_csv},
    {SIGNKEYS, "write a new checkpoint signing pair to signing.qfp and signing.qfs", run_signkeys},
    {CHECKPOINT, "sign the current state of <target>.qfl into <target>.qfc", run_checkpoint},
}};

std::string command_list() {
    std::string out = "commands:\n";
    for (const Command& command : k_commands) {
        std::string entry = "  ";
        entry.append(command.word);
        entry.append(15 - entry.size(), ' ');
        out.append(entry).append(command.help).append("\n");
    }
    return out;
}

// Each word is tested on its own; the words differ, so at most one command runs. Any other word
// runs nothing and prints nothing.
int run_command(const CommandLine& line) {
    int status = k_status_done;
    for (const Command& command : k_commands) {
        if (line.command == command.word) {
            status = command.handler(line);
        }
    }
    return status;
}

}  // namespace

std::string describe_uncovered(const UncoveredElement& element) {
    const bool csv = element.name == k_csv_name;
    return "quillfen: the last <" + element.name + "> element, " + element.where + ", is not the " + element.name +
           " of the last block, which the chain covers: " +
           (csv ? "extract would write its text" : "update would chain onto its text");
}

std::string describe_bad_block(const BadBlock& block) {
    if (!block.separator_in.empty()) {
        const std::string fault = block.separator_in == k_comment_start    ? "comment begins with \"| \""
                                  : block.separator_in == k_datetime_start ? "datetime begins with \"| \""
                                                                           : block.separator_in + " holds \" | \"";
        return "quillfen: block " + std::to_string(block.position) + " (" + printable(block.datetime) + "): its " +
               fault + ", so its digest does not bind its texts";
    }
    return "quillfen: block " + std::to_string(block.position) + " (" + printable(block.datetime) +
           "): stored digest " + abbreviated_digest(block.stored_hash) + ", recomputed " +
           abbreviated_digest(block.recomputed_hash);
}

int run(const std::vector<std::string>& args) {
    const std::string prog = program_name(args.empty() ? std::string_view() : std::string_view(args.front()));
    const std::span<const std::string> words = args.empty() ? std::span<const std::string>()
                                                            : std::span<const std::string>(args).subspan(1);
    const ParseResult parsed = parse_command_line(words);
    int status = k_status_done;
    switch (parsed.action) {
    case ParseAction::reject: {
        const std::string complaint = usage_text(prog) + prog + ": error: " + parsed.error + "\n";
        std::fputs(complaint.c_str(), stderr);
        return k_status_rejected;
    }
    case ParseAction::show_help:
        std::fputs(help_text(prog, command_list()).c_str(), stdout);
        break;
    case ParseAction::show_version:
        print_line(VERSION);
        break;
    case ParseAction::run:
        status = run_command(parsed.line);
        break;
    }
    finish_output();
    return status;
}

}  // namespace qf
