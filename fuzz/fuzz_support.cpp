/*
 * Gives the fuzz targets their files: an in-memory file rewritten for each input, and one scratch
 * directory per process that can be listed, emptied and removed at exit. A failed system call that
 * is checked here goes to die(), which aborts, so a harness fault stops the run instead of passing
 * for a result. Directory work rests on names_in(), which reads the whole listing before its
 * callers act on it. scratch_directory() creates its directory on the first call and returns the
 * same path afterwards.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace qffuzz {
namespace {

// The reason comes from errno, so call this straight after the failed call, before anything else
// can change it.
[[noreturn]] void die(const char* step) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", step, std::strerror(errno));
    std::abort();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        die("opendir");
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    // readdir gives no fixed order; sorting lets a caller compare the joined list with a literal.
    std::sort(names.begin(), names.end());
    return names;
}

struct Scratch {
    std::string path;
    // Runs at normal exit, not after an abort. The entries go first because rmdir refuses a
    // directory that is not empty.
    ~Scratch() {
        if (!path.empty()) {
            clear_directory(path);
            rmdir(path.c_str());
        }
    }
};

}  // namespace

MemoryFile::MemoryFile() {
    fd = memfd_create("qf-fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
        die("memfd_create");
    }
    // This name works while fd stays open, and only from within this process.
    path = "/proc/self/fd/" + std::to_string(fd);
}

MemoryFile::~MemoryFile() { close(fd); }

void MemoryFile::assign(std::string_view bytes) {
    // Emptying first drops the tail of a longer earlier input: "xy" after "abcdef" must not read
    // as "xycdef".
    if (ftruncate(fd, 0) != 0) {
        die("ftruncate");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The explicit offset leaves the descriptor's file position alone, and the loop continues
        // after a short write.
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            die("pwrite");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string scratch_directory() {
    static Scratch scratch;
    if (scratch.path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qf-fuzz.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        if (mkdtemp(templ.data()) == nullptr) {
            die("mkdtemp");
        }
        scratch.path = templ;
    }
    return scratch.path;
}

std::string list_names(const std::string& dir) {
    std::string joined;
    for (const std::string& name : names_in(dir)) {
        joined.append(name).push_back('\n');
    }
    return joined;
}

void clear_directory(const std::string& dir, std::string_view keep) {
    for (const std::string& name : names_in(dir)) {
        if (name != keep) {
            const std::string path = dir + "/" + name;
            // unlink refuses a directory, so rmdir then tries the entry as an empty one; a
            // directory with content ends the run.
            if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0) {
                die("remove");
            }
        }
    }
}

std::string read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        die(path.c_str());
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

void write_file(const std::string& path, std::string_view bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        die(path.c_str());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            die("write");
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace qffuzz
