#pragma once
// The advisory lock that keeps two runs from replacing a project's files at the same time.

#include "common/files.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace qf {

// How long a run waits for another run that holds its project's lock.
inline constexpr std::chrono::milliseconds k_lock_wait{30000};

// The directory whose lock covers the ledger `ledger_filename`: the one that holds the ledger,
// after its symbolic links, so that runs reaching one ledger through different links share it.
std::string lock_directory_for(const std::string& ledger_filename);

// Told once, when the lock is found held, before the wait: the holding process as " (process 1234)",
// or empty when it cannot be told.
using LockWaitNotice = std::function<void(const std::string& holder)>;

// flock on the directory that holds the project's ledger, held until destruction: nothing is
// created and nothing is left behind, and projects in one directory take turns. A run that finds
// the lock held tells `on_wait` (when given), waits at most `wait`, then fails naming the holder.
class ProjectLock {
public:
    explicit ProjectLock(const std::string& ledger_filename, std::chrono::milliseconds wait = k_lock_wait,
                         const LockWaitNotice& on_wait = nullptr);

private:
    FileDescriptor directory_;
};

}  // namespace qf
