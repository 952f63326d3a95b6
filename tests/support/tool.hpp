#pragma once
// Test support: runs the quillfen binary in a scratch directory and inspects the files it leaves.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qftest {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string faketime;  // "2025-01-02 03:04:05" pins the clock (UTC) through faketime; empty: real clock
    std::string stdin_bytes;
};

// XDG_STATE_HOME of the runs of this test process: by default one fresh directory, so that no
// test reads or writes the user's trust records nor another test's; a test may point it elsewhere.
std::string& state_home();

// Runs the binary with `args` in directory `cwd`, standard input from a pipe (empty unless given).
ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options = {});

// A fresh directory, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
mode_t mode_of(const std::string& path);  // permission bits
std::vector<std::string> list_dir(const std::string& path);  // names, sorted, without . and ..
void copy_file(const std::string& from, const std::string& to);

// The message of the std::runtime_error that `body` throws, or "" when it throws none.
std::string failure_of(const std::function<void()>& body);

// The process's file-creation mask.
mode_t current_umask();

// Path of a file under tests/data.
std::string test_data(const std::string& name);

// The bytes of the genesis ledger made at 03:04:05 UTC on 2 January 2025 (tests/data/genesis.qfl).
std::string genesis_ledger();

// The records of a CSV text as the tool's dialect reads them, each a list of fields.
std::vector<std::vector<std::string>> records_of(const std::string& csv_text);

}  // namespace qftest
