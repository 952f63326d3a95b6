/*
 * Runs the binary under test as a child process and gives tests small file helpers for preparing
 * its input and checking what it leaves behind. A run forks with three pipes, sets up the
 * directory and environment in the child, then collects both output streams until they end and
 * reaps the child for its status. Runs share one state directory, created on first use. Most
 * helpers turn a failed system call into a std::runtime_error, which failure_of can capture as
 * text.
 */
#include "support/tool.hpp"

#include "formats/csv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qftest {
namespace {

// Makes one read of at most 4096 bytes. At end of file nothing is appended, and run_tool takes the
// unchanged length as its signal to close the stream.
void drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The string is separate from the TempDir's own path, so pointing it elsewhere does not change
// which directory is removed at exit.
std::string& state_home() {
    static const TempDir state;
    static std::string home = state.path;
    return home;
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
    // Resolved before the fork: a first call made in the child would create a directory that the
    // parent and later runs know nothing of.
    const std::string state = state_home();
    std::vector<std::string> argv;
    argv.emplace_back(QUILLFEN_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into argv's strings, so argv must not change from here until execv.
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must also drop its copy of in[1], or it would hold its own standard input open
        // and never see end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        if (chdir(cwd.c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers inherited from the test process.
            // Status 126 means the directory change failed, 127 that execv did.
            _exit(126);
        }
        setenv("TZ", "UTC", 1);
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        if (!options.faketime.empty()) {
            // libfaketime preloaded directly: an absolute time stays frozen for the whole run, and
            // no wrapper process (with its shared-memory set-up, which can fail under load) stands between.
            setenv("LD_PRELOAD", QUILLFEN_FAKETIME_LIB, 1);
            setenv("FAKETIME", options.faketime.c_str(), 1);
        }
        // libfaketime is preloaded ahead of the sanitizer runtime in sanitized builds.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    // While the parent held a write end of out or err, the reads below could never reach end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits without reading its input then makes the write fail instead of killing
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!options.stdin_bytes.empty()) {
        (void)!write(in[1], options.stdin_bytes.data(), options.stdin_bytes.size());
    }
    close(in[1]);

    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may arrive without POLLIN, and the read must still happen to find the end.
            // Setting fd to -1 makes poll skip that entry.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                std::string& into = i == 0 ? run.out : run.err;
                const std::size_t before = into.size();
                drain(fds[i].fd, into);
                if (into.size() == before) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, a child killed by SIGABRT (6) gives 134.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void copy_file(const std::string& from, const std::string& to) { spit(to, slurp(from)); }

// Exceptions not derived from std::runtime_error pass through to the caller.
std::string failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

mode_t current_umask() {
    // umask reports the old mask only by setting a new one, so the mask is briefly 0 before being
    // restored.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string test_data(const std::string& name) { return std::string(QUILLFEN_TEST_DATA) + "/" + name; }

std::string genesis_ledger() { return slurp(test_data("genesis.qfl")); }

std::vector<std::vector<std::string>> records_of(const std::string& csv_text) {
    qf::CsvReader reader(csv_text, "the text");
    std::vector<std::vector<std::string>> records;
    qf::CsvRecord record;
    while (reader.read_record(record)) {
        // The one record object is reused by each read, so its fields are copied into strings of
        // their own.
        auto& fields = records.emplace_back();
        for (std::size_t i = 0; i < record.size(); ++i) {
            fields.emplace_back(record.field(i));
        }
    }
    return records;
}

}  // namespace qftest
