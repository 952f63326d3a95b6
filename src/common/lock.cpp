#include "common/lock.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qf {
namespace {

constexpr std::chrono::milliseconds k_first_retry{2};
constexpr std::chrono::milliseconds k_longest_retry{100};
constexpr mode_t k_lock_file_mode = 0600;

// The process holding a flock on the lock file, as the kernel lists it in /proc/locks, e.g.
// " (process 1234)", or nothing when it cannot be told.
std::string holder_of(const FileDescriptor& file) {
    struct stat st {};
    if (fstat(file.get(), &st) != 0) {
        return {};
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file_id;
        fields >> number >> kind;
        if (kind == "->") {
            continue;  // a waiter, not a holder
        }
        fields >> mode >> access >> pid >> file_id;
        if (kind == "FLOCK" && file_id == id) {
            return " (process " + pid + ")";
        }
    }
    return {};
}

std::string duration_text(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                    : std::to_string(wait.count()) + " ms";
}

// "user 'ann' (uid 1001)", or "uid 1001" when the account has no name.
std::string user_text(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return "user '" + std::string(found->pw_name) + "' (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

std::string kind_text(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

bool is_usable(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// Refuses a lock file that is not a regular file of the caller's, naming its owner and who may remove it.
[[noreturn]] void refuse_lock_file(const std::string& ledger_filename, const std::string& lock,
                                   const struct stat& st) {
    std::string message = "cannot lock ledger '" + ledger_filename + "': the lock file '" + lock + "' is " +
                          kind_text(st.st_mode);
    if (st.st_uid == geteuid()) {
        fail(message + ", not a regular file; remove it");
    }
    const std::string owner = user_text(st.st_uid);
    message += " owned by " + owner + ", not by you";
    struct stat dir {};
    if (stat(directory_of(lock).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != geteuid()) {
        fail(message + "; only " + owner + " or the owner of the directory '" + directory_of(lock) +
             "' can remove it");
    }
    fail(message + "; remove it once no run of theirs is under way");
}

// Opens (creating it 0600) the lock file without following a link or blocking on a special file.
// In a directory the caller cannot write, there is none and nothing to guard: the caller cannot
// replace a file there, and every file there is replaced whole by whoever can. The result is then
// empty.
FileDescriptor open_lock_file(const std::string& ledger_filename, const std::string& lock) {
    struct stat st {};
    if (lstat(lock.c_str(), &st) == 0 && !is_usable(st)) {
        refuse_lock_file(ledger_filename, lock, st);
    }
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, k_lock_file_mode);
    if (fd < 0) {
        const int err = errno;
        const bool exists = lstat(lock.c_str(), &st) == 0;
        if (exists && !is_usable(st)) {
            refuse_lock_file(ledger_filename, lock, st);
        }
        if (!exists && (err == EACCES || err == EROFS)) {
            return {};
        }
        fail_errno("open lock file", lock, err);
    }
    FileDescriptor file = FileDescriptor::adopt(fd, lock, "lock file");
    if (fstat(file.get(), &st) != 0) {
        fail_errno("open lock file", lock, errno);
    }
    if (!is_usable(st)) {
        refuse_lock_file(ledger_filename, lock, st);
    }
    if ((st.st_mode & 07777) != k_lock_file_mode && fchmod(file.get(), k_lock_file_mode) != 0) {
        fail_errno("set the mode of lock file", lock, errno);
    }
    return file;
}

bool try_lock(const FileDescriptor& file, const std::string& ledger_filename) {
    for (;;) {
        if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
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

// Whether `path` still names the file open as `file` (a holder removes it as it finishes).
bool still_named(const std::string& path, const FileDescriptor& file) {
    struct stat open {};
    struct stat named {};
    return fstat(file.get(), &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

std::string lock_file_for(const std::string& ledger_filename) {
    const std::string ledger = resolve_output_path(ledger_filename, "ledger");
    const auto slash = ledger.rfind('/');
    const auto name_at = slash == std::string::npos ? 0 : slash + 1;
    return ledger.substr(0, name_at) + "." + ledger.substr(name_at) + ".lock";
}

ProjectLock::ProjectLock(const std::string& ledger_filename, std::chrono::milliseconds wait,
                         const LockWaitNotice& on_wait)
    : path_(lock_file_for(ledger_filename)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = k_first_retry;
    bool told = false;
    for (;;) {
        FileDescriptor file = open_lock_file(ledger_filename, path_);
        if (!file) {
            return;
        }
        while (!try_lock(file, ledger_filename)) {
            if (!told) {
                told = true;
                if (on_wait) {
                    on_wait(holder_of(file));
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                fail("cannot lock ledger '" + ledger_filename + "': another run" + holder_of(file) +
                     " has held the lock '" + path_ + "' for " + duration_text(wait));
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, k_longest_retry);
        }
        if (still_named(path_, file)) {
            file_ = std::move(file);
            return;
        }
    }
}

ProjectLock::~ProjectLock() {
    // Removed while still held, so that a waiter who then takes the lock sees the name gone and retries.
    if (file_ && still_named(path_, file_)) {
        ::unlink(path_.c_str());
    }
}

}  // namespace qf
