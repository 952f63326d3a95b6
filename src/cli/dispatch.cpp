/*
 * Turns one argument list into one command run and an exit status. run() has the list parsed and
 * hands an accepted line to run_command(), which looks the word up in k_commands and calls its
 * handler. A handler checks the options it needs, calls an operation and prints the result on
 * standard output, with warnings and report lines on standard error. A missing or malformed option
 * is thrown by reject() as std::invalid_argument, which run() turns into the usage text and
 * k_status_rejected; other exceptions pass to run()'s caller. Writes to standard output are not
 * checked one by one: finish_output() does that afterwards.
 */
#include "cli/dispatch.hpp"

#include "cli/options.hpp"
#include "cli/progress_line.hpp"
#include "common/error.hpp"
#include "common/lock.hpp"
#include "common/names.hpp"
#include "common/project.hpp"
#include "common/state_directory.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "formats/chain.hpp"
#include "formats/csv.hpp"
#include "formats/history_json.hpp"
#include "formats/iso_time.hpp"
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
#include <optional>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qf {
namespace {

// Checked at compile time, so a version changed in one place but not in the other stops the build.
static_assert(VERSION == QUILLFEN_VERSION, "the version constant and the build's project version differ");

// Writes `text` and a line end to standard output; write errors surface in finish_output().
void print_line(std::string_view text) {
    // Written by length, because a string_view need not end in NUL and the text may contain one.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Standard output carries the command's result: a run whose output was lost has not succeeded.
void finish_output() {
    // Cleared so that an old errno is not reported as the reason. When an earlier write failed and
    // this flush succeeds, ferror still reports the loss but errno stays 0, and the message then
    // carries no reason.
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

// A command line that names a command but lacks what it needs: status 2, with the usage line.
[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

// The project that the target names, built once for the command.
Project need_project(const CommandLine& line) {
    // Tests whether a target was given, not whether it is empty; the name itself goes to
    // project_named as it is.
    if (!line.target) {
        reject("missing target: '" + line.command + "' needs a project name, as in 'quillfen " + line.command +
             " demo'");
    }
    return project_named(*line.target);
}

// Takes the project's lock, saying on standard error when another run holds it.
ProjectLock lock_project(const Project& project) {
    // The returned object is the lock, so a handler must keep it in a named variable: it then
    // lives until the handler returns, past the printing of the report. The callback receives
    // `holder` as text ready to insert between the ledger's name and "to finish".
    return ProjectLock(project.ledger, k_lock_wait, [&project](const std::string& holder) {
        const std::string waiting = "quillfen: waiting for another run on '" + project.ledger + "'" + holder +
                                    " to finish\n";
        std::fputs(waiting.c_str(), stderr);
    });
}

// The threads of the command's cell pass: --workers (checked by the parser), else every usable CPU.
unsigned worker_threads(const CommandLine& line) {
    // std::stoul throws std::invalid_argument on text without a number, which run() would show as
    // a usage error; the parser's check comes first, so the value is converted here without a
    // further test.
    return line.workers ? static_cast<unsigned>(std::stoul(*line.workers)) : usable_cpus();
}

// How the command's cell pass runs: worker_threads, its progress shown by `progress`.
CellWork cell_work(const CommandLine& line, ProgressLine& progress) {
    // The work carries a sink obtained from `progress`, so callers keep that ProgressLine alive
    // until the operation has returned.
    CellWork work;
    work.threads = worker_threads(line);
    work.progress = progress.sink();
    return work;
}

// Returns a reference into `line`, valid as long as the line is. An empty --text counts as given
// and is passed on; only a missing one is rejected.
const std::string& need_text(const CommandLine& line) {
    if (!line.text) {
        reject("missing --text: '" + line.command + "' needs the value to work on, as in 'quillfen " + line.command +
             " --text VALUE'");
    }
    return *line.text;
}

// Gives the count as plain digits; the callers supply the words around it.
std::string count_text(int errors) { return std::to_string(errors); }

// "quillfen: encrypted 3 cells before storing the snapshot: 2 in column 4 'card', 1 in column 5 'pin'"
std::string describe_encrypted(const std::vector<EncryptedColumn>& columns) {
    std::size_t total = 0;
    std::string each;
    for (const EncryptedColumn& column : columns) {
        total += column.cells;
        // The first column is introduced by ": " and later ones by ", ". For cells 2 and 1 in
        // columns 4 and 5, the total becomes 3 and `each` becomes ": 2 in column 4 'card', 1 in
        // column 5 'pin'".
        each += (each.empty() ? ": " : ", ") + std::to_string(column.cells) + " in column " +
                std::to_string(column.position);
        // A column with an empty name is identified by its position alone, without a pair of empty
        // quotes.
        if (!column.name.empty()) {
            each += " '" + printable(column.name) + "'";
        }
    }
    return "quillfen: encrypted " + std::to_string(total) + (total == 1 ? " cell" : " cells") +
           " before storing the snapshot" + each;
}

// A warning, on standard error at once: it stands even if the command then fails.
void print_warning(const std::string& warning) {
    // Handed to the operations as a callback, so it is called in the middle of their work and not
    // when the report is shown.
    const std::string line = "quillfen: warning: " + warning + "\n";
    std::fputs(line.c_str(), stderr);
}

// The report's lines on standard error, in its order. Notices are built from texts that a ledger
// or a checkpoint may hold; they are shown printable.
void show_report(const Report& report) {
    // The lines are collected and written with a single call at the end. A report with nothing to
    // say leaves the string empty and writes nothing, so handlers can call this without testing
    // first.
    std::string lines;
    if (!report.encrypted.empty()) {
        lines += describe_encrypted(report.encrypted) + "\n";
    }
    for (const BadBlock& block : report.bad) {
        lines += describe_bad_block(block) + "\n";
    }
    for (const UncoveredElement& element : report.uncovered) {
        // The whole line goes through printable() here, since describe_uncovered() inserts the
        // element's name and place unchanged. describe_bad_block() makes the datetime and the
        // digests printable itself.
        lines += printable(describe_uncovered(element)) + "\n";
    }
    for (const std::string& notice : report.notices) {
        lines += "quillfen: " + printable(notice) + "\n";
    }
    // The wording depends on key_loaded: either the key was read and fits none of the cells left,
    // or its file could not be read at all.
    if (const StillEncrypted& left = report.still_encrypted; left.cells > 0) {
        lines += "quillfen: " + std::to_string(left.cells) + (left.cells == 1 ? " cell stays" : " cells stay") +
                 " encrypted: " +
                 (left.key_loaded ? "the private key in '" + printable(left.key_file) + "' fits none of them"
                                  : "the private key file '" + printable(left.key_file) + "' cannot be read") +
                 "\n";
    }
    // Tested apart from the cell count above, so a file whose mode was narrowed is announced even
    // when no cell stays encrypted.
    if (const StillEncrypted& left = report.still_encrypted; left.narrowed_from) {
        char was[8];
        // The mode is shown in octal, padded to four digits as in chmod usage: 0644 gives "0644"
        // and 0 gives "0000". snprintf is bounded by the buffer and always ends the text with NUL.
        std::snprintf(was, sizeof was, "%04o", *left.narrowed_from);
        lines += "quillfen: '" + printable(left.narrowed_file) +
                 "' holds decrypted values, so it is now owner-only (mode 0600, was " + was + ")\n";
    }
    std::fputs(lines.c_str(), stderr);
}

const std::string& checkpoint_key(const CommandLine& line) {
    // Static because the function returns a reference: a string made for this call alone would be
    // gone when the caller read it.
    static const std::string fallback = k_signing_public_key_file;
    return line.checkpointkeyfilename ? *line.checkpointkeyfilename : fallback;
}

// The user's trust store, found from this process's environment.
TrustStore trust_store(const CommandLine& line) {
    return open_trust_store(read_state_environment(), line.repin);
}

// Shortens a digest for a message. An empty one becomes "(empty)", one of up to k_digest_shown
// bytes is shown whole, and a longer one is cut and marked with "...", so a reader can tell a
// short digest from a shortened one.
std::string abbreviated_digest(std::string_view digest) {
    if (digest.empty()) {
        return "(empty)";
    }
    if (digest.size() <= k_digest_shown) {
        return printable(digest);
    }
    std::size_t cut = k_digest_shown;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls before the second
    // byte of a two-byte character, it moves back one and leaves the character out. digest[cut] is
    // in range because shorter digests have already returned; cut > 0 stops the walk when every
    // byte before it is a continuation.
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
    // Unlike in abbreviated_digest(), short digests come through here too. For them cut equals the
    // size, so the length test must come first: digest[cut] would lie past the end. No "..." is
    // added.
    while (cut < digest.size() && cut > 0 && (static_cast<unsigned char>(digest[cut]) & 0xC0) == 0x80) {
        --cut;  // never split a UTF-8 sequence
    }
    return printable(digest.substr(0, cut));
}

// Packs under the project's lock, with the public key file the parser filled in. The closing line
// has a fixed 0 because it is reached only when pack_ledger() has returned normally; a failure
// leaves by exception before it.
int run_pack(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    pack_ledger(project, *line.publickeyfilename, print_warning);
    print_line("The Ledger has been sucessfully packed with " + count_text(0) + " errors.");
    return k_status_done;
}

int run_unpack(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        // The report is assigned from inside the block and used outside it, so the progress line
        // is gone before anything else is printed.
        report = unpack_chain(project, *line.secretkeyfilename, checkpoint_key(line), trust_store(line),
                              cell_work(line, progress));
    }
    show_report(report);
    print_line("The Quillfen has been validated with " + count_text(report.errors) + " errors");
    // The command did its work either way; the status separates a chain with errors from one
    // without, so a script need not read the text.
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

// The facts of a log entry, as the JSON objects show them.
BlockFacts block_facts(const LogEntry& entry) {
    // Filled by position, so this order must follow the order of the fields in BlockFacts.
    return {entry.position, entry.datetime, entry.stored_hash, entry.comment, entry.records, entry.bad,
            entry.checkpoint};
}

// Writes what json_line() returns and adds no line end of its own.
void print_json(const nlohmann::json& object) {
    const std::string text = json_line(object);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// With --json: one block object per block, then the summary object; the chain's report as log gives it.
Report print_blocks_json(const Project& project, const CommandLine& line) {
    std::size_t blocks = 0;
    std::size_t bad = 0;
    Report report;
    {
        ProgressLine progress;  // cleared before the summary
        // The callback prints each block as log_ledger() hands it over, so the objects appear in
        // that order and need not be held in memory. `blocks` and `bad` are counted here along the
        // way; the error count comes from the returned report.
        report = log_ledger(project, checkpoint_key(line), [&](const LogEntry& entry) {
            ++blocks;
            bad += entry.bad ? 1 : 0;
            print_json(block_json(block_facts(entry)));
        }, {}, progress.sink_beside_output());
    }
    // Comes last because the totals are complete only after the pass. An exception during the pass
    // therefore leaves block objects without a summary.
    print_json(chain_summary_json(blocks, bad, static_cast<std::size_t>(report.errors)));
    return report;
}

// With --json, the block objects go to standard output and the report line to standard error.
int run_validate(const CommandLine& line) {
    const Project project = need_project(line);
    if (line.json) {
        // The report of this pass is dropped. validate_ledger() below makes its own, which
        // supplies the lines on standard error and the exit status, so with --json the ledger is
        // gone through twice.
        print_blocks_json(project, line);
    }
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        report = validate_ledger(project, checkpoint_key(line), trust_store(line), progress.sink());
    }
    show_report(report);
    const std::string result = "The ledger has been validated with " + count_text(report.errors) + " errors";
    // With --json, standard output must hold nothing but JSON, so the sentence for people moves to
    // standard error.
    if (line.json) {
        std::fputs((result + "\n").c_str(), stderr);
    } else {
        print_line(result);
    }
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
    // from_chars would accept a minus sign of its own, so "--3" would pass without the test for a
    // leading digit. The end test refuses trailing text such as the "x" in "3x". The empty test
    // comes before front(), which must not be called on an empty view.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
        reject("--block takes a block number, 1 for the first block or -1 for the last, not '" + printable(value) + "'");
    }
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves n unchanged at 0 on overflow, and without this line a huge number
        // would be rejected below as block 0. Negating the largest value is still in range.
        n = std::numeric_limits<long long>::max();  // beyond any chain, so reported as such
    }
    if (n == 0) {
        reject("--block 0 names no block: blocks count from 1, or from -1 for the last");
    }
    return negative ? -n : n;
}

// Puts the report's lines on standard error and its output, if any, on standard output; the
// line that ends the run goes to standard error when the data went to standard output.
void finish_report(const Report& report, const std::string& outfile, std::string_view last_line) {
    // Report lines go out before the data and before the closing line, so that closing line is the
    // last thing a user sees.
    show_report(report);
    const bool to_stdout = outfile == k_standard_output;
    if (to_stdout) {
        std::fwrite(report.output.data(), 1, report.output.size(), stdout);
    }
    // An empty last_line asks for no closing line, as decrypt_csv does.
    if (last_line.empty()) {
        return;
    }
    if (to_stdout) {
        // Flushed and checked before the closing line, so lost data is reported before the run
        // claims to have extracted anything.
        finish_output();
        std::fputs((std::string(last_line) + "\n").c_str(), stderr);
    } else {
        print_line(last_line);
    }
}

int run_extract(const CommandLine& line) {
    const Project project = need_project(line);
    // Parsed before the lock is taken, so a malformed --block is rejected without waiting for
    // another run. The 0 merely fills the variable when --block is absent: block_number() does not
    // return 0, and the calls below test line.block itself.
    const long long block = line.block ? block_number(*line.block) : 0;
    // The parser gives outfilename a default even when the user named no file, so outfile_given
    // decides. Without --outfile the data goes to the project's own CSV, not to that default.
    const std::string& outfile = line.outfile_given ? *line.outfilename : project.csv;
    const ProjectLock lock = lock_project(project);
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        // Both calls share outfile, key, trust store and work; they differ in whether a chosen
        // block or no block number is passed.
        report = line.block ? extract_block(project, *line.secretkeyfilename, block, outfile, checkpoint_key(line),
                                            trust_store(line), cell_work(line, progress))
                            : extract_csv(project, *line.secretkeyfilename, outfile, checkpoint_key(line),
                                          trust_store(line), cell_work(line, progress));
    }
    finish_report(report, outfile,
                  "The csv has been extracted to the current directory with " + count_text(report.errors) + " errors");
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

int run_update(const CommandLine& line) {
    const Project project = need_project(line);
    // Held from before the ledger is read until the closing line is printed, so another run that
    // takes this lock cannot append in between.
    const ProjectLock lock = lock_project(project);
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        // The message is passed as a view into `line`, not copied. An empty --message is kept as
        // given; k_update_comment is used only when the option is absent.
        report = update_ledger(project, *line.publickeyfilename,
                               line.message ? std::string_view(*line.message) : k_update_comment, line.declassify,
                               print_warning, trust_store(line), line.accept, cell_work(line, progress));
    }
    show_report(report);
    print_line("The ledgerv has been updated with " + count_text(report.errors) + " errors");
    return k_status_done;
}

int run_init(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    // initialize_project() returns a report for its notices alone here: the count in the next line
    // is fixed, as a failure leaves by exception.
    show_report(initialize_project(project));
    print_line("The project " + project.name + " was initialized with " + count_text(0) + " errors");
    return k_status_done;
}

// The line comes first and is flushed, so the user sees it while the slow key generation runs.
int run_makekeys(const CommandLine& line) {
    // Comes before the announcement, so a run that is refused does not first say that keys will be
    // written.
    refuse_replacing_rsa_keys(line.force);
    print_line("Public key and secret keys will be written to the current directory");
    finish_output();
    make_keys(line.force);
    return k_status_done;
}

int run_encrypt(const CommandLine& line) {
    const std::string& text = need_text(line);
    // The value is the only thing printed on standard output, so it can be captured by a script;
    // warnings go to standard error through print_warning.
    print_line(encrypt_text(*line.publickeyfilename, text, print_warning));
    return k_status_done;
}

int run_decrypt(const CommandLine& line) {
    const std::string& text = need_text(line);
    // printed as it was decrypted, without printable(), so the output is the value itself followed
    // by one line end.
    print_line(decrypt_text(*line.secretkeyfilename, text));
    return k_status_done;
}

int run_decrypt_csv(const CommandLine& line) {
    // outfilename has a default from the parser, but infilename has none, so its absence must be
    // caught before it is dereferenced below.
    if (!line.infilename) {
        reject("missing --infile: 'decrypt_csv' needs the CSV file to decrypt, as in 'quillfen decrypt_csv -i in.csv'");
    }
    Report report;
    {
        ProgressLine progress;  // cleared before the report and the output
        report = decrypt_csv(*line.infilename, *line.outfilename, *line.secretkeyfilename, cell_work(line, progress));
    }
    // When the output file is standard output, the data travels in report.output and is written
    // here; the empty last line leaves the command without a closing sentence.
    finish_report(report, *line.outfilename, "");
    return k_status_done;
}

// One line per block: number, time, digest, records, comment, then the marks, separated by tabs.
int run_log(const CommandLine& line) {
    const Project project = need_project(line);
    if (line.json) {
        // Here the report of the JSON pass is used: unlike validate, log makes no second pass, so
        // this report also decides the status.
        const Report report = print_blocks_json(project, line);
        show_report(report);
        return report.errors != 0 ? k_status_bad_blocks : k_status_done;
    }
    ProgressLine progress;
    // Each block becomes one line. The stored texts go through printable() while the tabs between
    // them are added here, and the marks "bad" and "checkpoint" come last, so the first five
    // columns keep their places.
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
    }, trust_store(line), progress.sink_beside_output());
    // Ends the progress line by hand, since the object lives to the end of the function and would
    // otherwise still be there when the report is shown.
    progress.finish();
    show_report(report);
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

// The value of --block A..B, or nullopt for a single block number.
std::optional<BlockRange> block_range(const std::string& value) {
    // Splits at the first "..", so "1..2" gives 1 and 2 and "-2..-1" gives -2 and -1. In "1...3"
    // the second part is ".3", and in "..3" the first is empty; block_number() rejects both.
    const std::size_t dots = value.find("..");
    if (dots == std::string::npos) {
        return std::nullopt;
    }
    return BlockRange{block_number(value.substr(0, dots)), block_number(value.substr(dots + 2))};
}

// Exit statuses as diff(1) gives them: 0 equal, 1 different. --key or --json compare by key.
int run_diff(const CommandLine& line) {
    const Project project = need_project(line);
    ProgressLine progress;  // cleared before the first piece of the diff and before the report
    const auto out = [&progress](std::string_view piece) {
        // Called for each piece, since only the first one is preceded by a progress line but the
        // callback does not know which that is.
        progress.finish();
        std::fwrite(piece.data(), 1, piece.size(), stdout);
    };
    const std::string& skf = *line.secretkeyfilename;
    std::optional<BlockRange> range;
    if (line.block) {
        range = block_range(*line.block);
        if (!range) {
            const long long block = block_number(*line.block);
            // A single block N is compared with the one before it: 3 becomes 2..3 and -1 becomes
            // -2..-1. Block 1 has no predecessor, so its range starts at 0, a number
            // block_number() cannot return and which therefore marks this case alone.
            range = BlockRange{block == 1 ? 0 : block - 1, block};
        }
    }
    Report report;
    // Comparison by key takes two tables, so a single --block uses the range derived above. With
    // --json this branch is taken even without --key, and line.key is then passed on empty.
    if (line.key || line.json) {
        const KeyedForm form = line.json ? KeyedForm::json : KeyedForm::text;
        if (range && range->from == 0) {
            fail("diff --key or --json compares two blocks: block 1 has none before it; name two, as in --block 1..2");
        }
        report = range ? diff_blocks_keyed(project, skf, *range, line.key, form, out, progress.sink())
                       : diff_working_csv_keyed(project, skf, line.key, form, out, progress.sink());
    } else if (line.block && !block_range(*line.block)) {
        // The plain diff has its own call for a single block and gets the number itself, so block
        // 1, which the keyed form refuses, can be passed here.
        report = diff_block(project, skf, block_number(*line.block), out, worker_threads(line), progress.sink());
    } else {
        report = range ? diff_blocks(project, skf, *range, out, worker_threads(line), progress.sink())
                       : diff_working_csv(project, skf, out, worker_threads(line), progress.sink());
    }
    // Needed for a diff that yields no piece, where the callback never ran.
    progress.finish();
    show_report(report);
    // The status tells whether the tables differ, not whether the chain is sound, so it is taken
    // from report.differ and not from report.errors.
    return report.differ ? k_status_different : k_status_done;
}

// One line per record: the blaming block's number, its time (ISO 8601 UTC when the ledger's text
// has the usual form, else as stored) and its comment, then the record, separated by tabs.
int run_blame(const CommandLine& line) {
    const Project project = need_project(line);
    // Without --block the records of the last block are traced, written as -1 in the same
    // numbering that --block uses.
    const long long block = line.block ? block_number(*line.block) : -1;
    ProgressLine progress;  // cleared before the first record
    // Called once for each record reported. With --json it prints one object and returns early;
    // otherwise it rebuilds the record as CSV and prints it after the block's facts.
    const Report report = blame_ledger(project, block, line.key, [&](const BlameLine& b) {
        progress.finish();
        if (line.json) {
            print_json(blame_json(b.table, b.row, b.key, b.block));
            return;
        }
        const std::optional<std::string> iso = iso8601_utc(b.block.datetime);
        std::string record;
        CsvRecord fields;
        // b.row counts from 1 and the table from 0, hence the subtraction.
        for (std::size_t i = 0; i < b.table.fields(b.row - 1); ++i) {
            // A CsvRecord keeps its fields joined in `bytes` and the end offset of each in `ends`.
            // The fields "ab", "" and "c" give "abc" with ends 2, 2 and 3, so an empty field shows
            // as a repeated offset. The end must be recorded after the field is appended.
            fields.bytes += b.table.field(b.row - 1, i);
            fields.ends.push_back(fields.bytes.size());
        }
        append_csv_record(record, fields);
        // Takes off the two characters that end the CSV record, as print_line() adds its own line
        // end and printable() is to see the record alone.
        record.resize(record.size() - 2);
        print_line(std::to_string(b.block.number) + "\t" + (iso ? *iso : printable(b.block.datetime)) + "\t" +
                   printable(b.block.comment) + "\t" + printable(record));
    }, progress.sink());
    progress.finish();
    show_report(report);
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

int run_report(const CommandLine& line) {
    const Project project = need_project(line);
    // The default that the parser puts in outfilename does not count: the user must name the HTML
    // file, so outfile_given is tested.
    if (!line.outfile_given) {
        fail("missing --outfile: 'report' needs the HTML file to write, as in 'quillfen report demo -o demo.html'");
    }
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        report = report_ledger(project, *line.secretkeyfilename, *line.publickeyfilename, checkpoint_key(line),
                               *line.outfilename, trust_store(line), progress.sink());
    }
    show_report(report);
    print_line("The report has been written to " + printable(*line.outfilename) + " with " +
               count_text(report.errors) + " errors");
    return report.errors != 0 ? k_status_bad_blocks : k_status_done;
}

int run_encrypt_csv(const CommandLine& line) {
    if (!line.infilename) {
        reject("missing --infile: 'encrypt_csv' needs the CSV file to encrypt, as in 'quillfen encrypt_csv -i in.csv "
             "--columns card'");
    }
    // Both options are checked before any file is opened, and --infile first, so a line lacking
    // both is told about the input file.
    if (!line.columns) {
        reject("missing --columns: 'encrypt_csv' needs the names of the columns to encrypt, as in 'quillfen "
             "encrypt_csv -i in.csv --columns card,pin'");
    }
    ProgressLine progress;
    // Nothing is returned and no closing line is printed. The progress line stays in scope until
    // the function ends, which is enough as no report follows.
    encrypt_csv(*line.infilename, *line.outfilename, *line.columns, *line.publickeyfilename, print_warning,
                cell_work(line, progress));
    return k_status_done;
}

int run_signkeys(const CommandLine& line) {
    // The result says whether an earlier pair was replaced, and the sentence below mentions it
    // only then.
    const bool replaced = make_signing_key_pair(line.force);
    print_line(std::string("Signing keys have been written to ") + k_signing_public_key_file + " and " +
               k_signing_private_key_file + (replaced ? ", replacing the previous pair" : ""));
    return k_status_done;
}

int run_checkpoint(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    const CheckpointResult result = checkpoint_ledger(project, trust_store(line), line.accept);
    Report report;
    // The checkpoint gives back notices and a block count instead of a Report; the notices are put
    // into an otherwise empty one so that show_report() formats them and makes them printable.
    report.notices = result.notices;
    show_report(report);
    print_line("The ledger " + project.ledger + " has been checkpointed at block " + std::to_string(result.blocks) +
               " in " + project.checkpoint);
    return k_status_done;
}

// The project lock is taken inside, only while the edit is recorded: never while the editor runs.
int run_edit(const CommandLine& line) {
    const Project project = need_project(line);
    // No progress line: the editor owns the terminal for part of the run.
    CellWork work;
    // Only the thread count is set, so the other members of CellWork keep their defaults.
    // cell_work() is not used because it would need a ProgressLine.
    work.threads = worker_threads(line);
    const Report report = edit_table(project, *line.secretkeyfilename, *line.publickeyfilename,
                                     line.message ? std::string_view(*line.message) : k_update_comment,
                                     line.declassify, print_warning, trust_store(line), line.accept, work);
    show_report(report);
    // An edit that changes nothing is a success as well, so both outcomes return the same status
    // and only the sentence tells them apart.
    print_line(report.recorded ? "The ledger " + project.ledger + " has been updated from the edited table"
                        : "No change: nothing was recorded");
    return k_status_done;
}

int run_rekey(const CommandLine& line) {
    const Project project = need_project(line);
    const ProjectLock lock = lock_project(project);
    Report report;
    {
        ProgressLine progress;  // cleared before the report
        report = rekey_ledger(project, *line.secretkeyfilename, *line.publickeyfilename, print_warning,
                              trust_store(line), line.accept, cell_work(line, progress));
    }
    show_report(report);
    // The count and the fingerprint come from the operation's report, so the line names the key
    // the values were really moved to and not merely the file given on the command line.
    print_line("The ledger " + project.ledger + " now holds " + std::to_string(report.rekeyed_cells) +
               " values for public key sha256:" + report.new_key_fingerprint + " in its last block");
    return k_status_done;
}

// One command: its word, its line in the help, and the function that runs it.
struct Command {
    // Compared exactly, including case, when a command is run; only the suggestion for an unknown
    // word ignores case.
    std::string_view word;
    std::string_view help;
    // Gets the whole parsed line and must check the options it needs by itself. Its return value
    // becomes the exit status once standard output has been flushed.
    int (*handler)(const CommandLine&);
};

// The commands in the order their words are tested and the help lists them.
constexpr std::array<Command, 19> k_commands = {{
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
    {BLAME, "show for each record of the last block (or --block N) the block that last changed it", run_blame},
    {REPORT, "write an HTML report of <target>.qfl (verification, blocks, changes) to --outfile", run_report},
    {EDIT, "edit the last snapshot decrypted in a private file, then record it as update", run_edit},
    {REKEY, "append the last snapshot, its values moved from -skf's key to -pbkf's", run_rekey},
}};

std::string command_list() {
    std::string out = "commands:\n";
    for (const Command& command : k_commands) {
        std::string entry = "  ";
        entry.append(command.word);
        // Pads the two leading blanks and the word to 15 characters, so the help texts line up:
        // "encrypt_csv" makes 13 and gets 2 more. A word may have at most 13 characters, because
        // the subtraction is unsigned and a longer one would wrap to a huge count.
        entry.append(15 - entry.size(), ' ');
        out.append(entry).append(command.help).append("\n");
    }
    return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits that turn the first i characters of `a` into the first j of
    // `b`. The extra row and column stand for the empty prefix, and the last cell is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        // Reaching an empty text takes i deletions; in the same way the first row below takes j
        // insertions.
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of three steps: delete a[i - 1], insert b[j - 1], or pair the two
            // characters, which is free when they are equal. The three cells read here lie above
            // or to the left, so the loops have already filled them.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours in swapped order count as one edit instead of two. For "reprot" and
            // "report" at i = j = 5 the pairs "ro" and "or" match crosswise, so the cell becomes
            // d[3][3] + 1 = 1. Both indices must exceed 1 because the step looks back two places.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command word that `word` most likely meant: the one it begins, or the one nearest within
// two edits (ignoring case); empty when none, or several, stand out.
std::string_view nearest_command(std::string_view word) {
    std::string lower(word);
    // Folds A to Z by hand, so the result does not depend on the locale; other bytes stay as they
    // are.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    std::string_view found;
    std::size_t prefixed = 0;
    for (const Command& command : k_commands) {
        if (command.word.starts_with(lower)) {
            found = command.word;
            ++prefixed;
        }
    }
    // With several matches `found` holds just the last of them, so the prefix is trusted only when
    // it is unique. Otherwise the search starts again by distance.
    if (prefixed == 1) {
        return found;
    }
    // One more than the largest distance accepted, so the first command within two edits always
    // replaces it.
    std::size_t best = 3;
    std::size_t ties = 0;
    found = {};
    for (const Command& command : k_commands) {
        const std::size_t distance = edit_distance(lower, command.word);
        if (distance > 2) {
            continue;
        }
        if (distance < best) {
            // A nearer command discards the earlier ties. With distances 2, 2 and 1 the last one
            // wins alone; with 2 and 2 there are two ties and nothing is suggested.
            best = distance;
            found = command.word;
            ties = 1;
        } else if (distance == best) {
            ++ties;
        }
    }
    return ties == 1 ? found : std::string_view();
}

// Runs the command that the line names; a word that names none is a usage error.
int run_command(const CommandLine& line) {
    // Caught before the lookup, since an empty word is the beginning of every command and has no
    // useful suggestion.
    if (line.command.empty()) {
        reject("the following arguments are required: command");
    }
    for (const Command& command : k_commands) {
        if (line.command == command.word) {
            return command.handler(line);
        }
    }
    std::string message = "unknown command '" + printable(line.command) + "'";
    // The suggestion is added only when one command stands out; the word typed by the user is
    // shown printable. reject() throws, so no return value is needed after it.
    if (const std::string_view nearest = nearest_command(line.command); !nearest.empty()) {
        message.append("; did you mean '").append(nearest).append("'?");
    }
    reject(message);
}

}  // namespace

// Says what would follow from the stray element: one named k_csv_name concerns extract, and any
// other name is described as concerning update. The text is not made printable here; show_report()
// does that.
std::string describe_uncovered(const UncoveredElement& element) {
    const bool csv = element.name == k_csv_name;
    return "quillfen: the last <" + element.name + "> element, " + element.where + ", is not the " + element.name +
           " of the last block, which the chain covers: " +
           (csv ? "extract would write its text" : "update would chain onto its text");
}

std::string describe_bad_block(const BadBlock& block) {
    // This fault is reported in place of the digests. Texts joined by " | " can be divided in more
    // than one way: "a | b" with "c" and "a" with "b | c" both give "a | b | c", so an equal
    // digest would not prove which texts were meant.
    if (!block.separator_in.empty()) {
        // separator_in holds either one of two special markers, for a text that begins with "| ",
        // or the name of the text that contains the whole separator.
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

// The first argument is the program's name and the rest are parsed. An empty list is allowed: the
// name is then derived from an empty text and the parser gets no words.
int run(const std::vector<std::string>& args) {
    const std::string prog = program_name(args.empty() ? std::string_view() : std::string_view(args.front()));
    // subspan(1) requires at least one element, so the empty list needs its own case. The span
    // refers to `args`, which outlives its use here.
    const std::span<const std::string> words = args.empty() ? std::span<const std::string>()
                                                            : std::span<const std::string>(args).subspan(1);
    const ParseResult parsed = parse_command_line(words);
    int status = k_status_done;
    switch (parsed.action) {
    case ParseAction::reject: {
        const std::string complaint = usage_text(prog) + prog + ": error: " + parsed.error + "\n";
        std::fputs(complaint.c_str(), stderr);
        // Returns without finish_output(), as this path has written nothing to standard output.
        return k_status_rejected;
    }
    case ParseAction::show_help:
        std::fputs(help_text(prog, command_list()).c_str(), stdout);
        break;
    case ParseAction::show_version:
        print_line(VERSION);
        break;
    case ParseAction::run:
        // Any std::invalid_argument from a handler, however deep, ends up as a usage error.
        // Exceptions of other types are not caught here and skip finish_output() below.
        try {
            status = run_command(parsed.line);
        } catch (const std::invalid_argument& e) {
            const std::string complaint = usage_text(prog) + prog + ": error: " + printable(e.what()) + "\n";
            std::fputs(complaint.c_str(), stderr);
            return k_status_rejected;
        }
        break;
    }
    // Help, version and completed commands all come through here, so output that could not be
    // written, for example to a full disk, is noticed before the status is returned.
    finish_output();
    return status;
}

}  // namespace qf
