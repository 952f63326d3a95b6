#pragma once
// The advisory lock that keeps two runs from replacing a project's files at the same time.

#include "common/files.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace qf {

// How long a run waits for another run that holds its project's lock.
inline constexpr std::chrono::milliseconds k_lock_wait{30000};

// The lock file of the ledger `ledger_filename`: ".<ledger>.lock" beside the ledger, after its
// symbolic links, so that runs reaching one ledger through different links share it.
std::string lock_file_for(const std::string& ledger_filename);

// Told once, when the lock is found held, before the wait: the holding process as " (process 1234)",
// or empty when it cannot be told.
using LockWaitNotice = std::function<void(const std::string& holder)>;

// flock on the ledger's lock file, held until destruction, when the file is removed. The file must be
// a regular file of the caller's (created 0600): another user's, a link or a special file is refused
// at once, naming its owner. A run that finds the lock held tells `on_wait` (when given), waits at
// most `wait`, then fails naming the holder. In a directory the caller cannot write, no lock is
// taken: the caller can only read there, and readers always see whole files.
class ProjectLock {
public:
    explicit ProjectLock(const std::string& ledger_filename, std::chrono::milliseconds wait = k_lock_wait,
                         const LockWaitNotice& on_wait = nullptr);
    ~ProjectLock();
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;

private:
    std::string path_;
    FileDescriptor file_;
};

}  // namespace qf
