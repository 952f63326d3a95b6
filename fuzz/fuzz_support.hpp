#pragma once
// Helpers shared by the fuzz targets: a check that stops the run so libFuzzer keeps the input,
// and a file in memory for entry points that take a file name.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qffuzz {

// Reports a broken property (the failed condition, what it means, and any detail) and aborts,
// which libFuzzer records as a crash with its input.
[[noreturn]] inline void broken(const char* condition, const std::string& property = {},
                                const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s\n  condition: %s\n%s%s", property.c_str(), condition,
                 detail.empty() ? "" : "  detail: ", detail.empty() ? "" : (detail + "\n").c_str());
    std::abort();
}

#define QF_FUZZ_CHECK(cond, ...)                                \
    do {                                                        \
        if (!(cond)) {                                          \
            ::qffuzz::broken(#cond __VA_OPT__(, ) __VA_ARGS__); \
        }                                                       \
    } while (0)

// An anonymous in-memory file, reachable by name through /proc/self/fd, so that readers which
// open a path see exactly the fuzz input without touching the disk.
struct MemoryFile {
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the file's whole content with `bytes`.
    void assign(std::string_view bytes);

    int fd = -1;
    std::string path;
};

// A fresh private directory for one fuzzing process, removed with its content at exit.
std::string scratch_directory();

// Names in `dir`, sorted, without . and ..
std::string list_names(const std::string& dir);

// Removes every entry of `dir` except the one named `keep`.
void clear_directory(const std::string& dir, std::string_view keep = {});

// The whole content of the file at `path`.
std::string read_file(const std::string& path);

// Creates or truncates the file at `path` and writes `bytes` into it.
void write_file(const std::string& path, std::string_view bytes);

}  // namespace qffuzz
