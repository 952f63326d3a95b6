#include "common/lock.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qftest;

namespace {

TEST(ProjectLock, TheLedgersDirectoryIsLockedAndNothingIsLeftBehind) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0755);
    spit(dir.file("real/demo.qfl"), "<r/>");
    ASSERT_EQ(symlink("real/demo.qfl", dir.file("p1.qfl").c_str()), 0);
    EXPECT_EQ(qf::lock_directory_for(dir.file("p1.qfl")), dir.file("real"));
    EXPECT_EQ(qf::lock_directory_for("demo.qfl"), ".");
    {
        const qf::ProjectLock lock(dir.file("p1.qfl"));
        // A run on the same ledger under its own name waits for the lock, then names its holder.
        EXPECT_EQ(failure_of([&] { const qf::ProjectLock other(dir.file("real/demo.qfl"), std::chrono::milliseconds(50)); }),
                  "cannot lock ledger '" + dir.file("real/demo.qfl") + "': another run (process " +
                      std::to_string(getpid()) + ") has held the lock on '" + dir.file("real") + "' for 50 ms");
    }
    EXPECT_EQ(list_dir(dir.file("real")), std::vector<std::string>{"demo.qfl"});
    // Released on destruction: the next run takes it at once.
    const qf::ProjectLock again(dir.file("real/demo.qfl"), std::chrono::milliseconds(0));
}

TEST(ProjectLock, AHeldLockIsWaitedForBoundedlyThenRefusedNamingTheHolder) {
    TempDir dir;
    const int held = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        failure_of([&] { const qf::ProjectLock lock(dir.file("demo.qfl"), std::chrono::milliseconds(300)); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "cannot lock ledger '" + dir.file("demo.qfl") + "': another run (process " +
                         std::to_string(getpid()) + ") has held the lock on '" + dir.path + "' for 300 ms");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    close(held);
}

}  // namespace
