#include "common/lock.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace qf {
namespace {

constexpr std::chrono::milliseconds k_first_retry{2};
constexpr std::chrono::milliseconds k_longest_retry{100};

// The process holding a flock on the directory, as the kernel lists it in /proc/locks, e.g.
// " (process 1234)", or nothing when it cannot be told.
std::string holder_of(const FileDescriptor& directory) {
    struct stat st {};
    if (fstat(directory.get(), &st) != 0) {
        return {};
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") {
            continue;  // a waiter, not a holder
        }
        fields >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == id) {
            return " (process " + pid + ")";
        }
    }
    return {};
}

std::string duration_text(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                    : std::to_string(wait.count()) + " ms";
}

bool try_lock(const FileDescriptor& directory, const std::string& ledger_filename) {
    for (;;) {
        if (flock(directory.get(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            fail_errno("lock ledger", ledger_filename, errno);
        }
    }
}

}  // namespace

std::string lock_directory_for(const std::string& ledger_filename) {
    return directory_of(resolve_output_path(ledger_filename, "ledger"));
}

ProjectLock::ProjectLock(const std::string& ledger_filename, std::chrono::milliseconds wait,
                         const LockWaitNotice& on_wait) {
    const std::string dir = lock_directory_for(ledger_filename);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno("lock ledger", ledger_filename, errno);
    }
    directory_ = FileDescriptor::adopt(fd, dir, "directory");
    if (try_lock(directory_, ledger_filename)) {
        return;
    }
    if (on_wait) {
        on_wait(holder_of(directory_));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = k_first_retry;
    while (!try_lock(directory_, ledger_filename)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            fail("cannot lock ledger '" + ledger_filename + "': another run" + holder_of(directory_) +
                 " has held the lock on '" + dir + "' for " + duration_text(wait));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, k_longest_retry);
    }
}

}  // namespace qf
