/*
 * Runs qf::ProjectLock against real files in a temporary directory: taking the lock, waiting for
 * it, giving up with a message that names the holder, and removing the lock file when the object
 * goes out of scope. Both sides of each contest live in this one process, which works because
 * flock ties a lock to an open file description, so two descriptors here conflict as two runs
 * would. Errors are caught as text by failure_of and compared whole, mostly with the sentence that
 * held_for builds.
 */
#include "common/lock.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qftest;

namespace {

// The process id expected is this process's own, since holder and waiter both run here. It is
// expected even where the test holds the lock through a bare descriptor and writes nothing into
// the lock file.
std::string held_for(const std::string& ledger, const std::string& lock, const std::string& duration) {
    return "cannot lock ledger '" + ledger + "': another run (process " + std::to_string(getpid()) +
           ") has held the lock '" + lock + "' for " + duration;
}

// The lock file sits next to the real ledger, not next to the link, so a run that comes through
// p1.qfl and one that uses the real path meet at the same file.
TEST(ProjectLock, ALockFileBesideTheLedgerIsSharedThroughLinksAndRemovedAfterTheRun) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0755);
    spit(dir.file("real/demo.qfl"), "<r/>");
    // A relative link target is resolved from the directory of the link, so this reaches
    // real/demo.qfl.
    ASSERT_EQ(symlink("real/demo.qfl", dir.file("p1.qfl").c_str()), 0);
    const std::string lock_file = dir.file("real/.demo.qfl.lock");
    EXPECT_EQ(qf::lock_file_for(dir.file("p1.qfl")), lock_file);
    // A ledger name without a directory gives a lock name without one, with no "./" put in front.
    EXPECT_EQ(qf::lock_file_for("demo.qfl"), ".demo.qfl.lock");
    {
        // The lock is taken through the link; everything below reaches the ledger directly.
        const qf::ProjectLock lock(dir.file("p1.qfl"));
        EXPECT_EQ(mode_of(lock_file), 0600u);
        // A run on the same ledger under its own name waits for the lock, then names its holder.
        EXPECT_EQ(failure_of([&] { const qf::ProjectLock other(dir.file("real/demo.qfl"), std::chrono::milliseconds(50)); }),
                  held_for(dir.file("real/demo.qfl"), lock_file, "50 ms"));
        // Another ledger in the same directory has a lock of its own.
        const qf::ProjectLock neighbour(dir.file("real/other.qfl"), std::chrono::milliseconds(0));
    }
    // Both lock files are gone, the neighbour's too, and locking other.qfl did not create that
    // ledger.
    EXPECT_EQ(list_dir(dir.file("real")), std::vector<std::string>{"demo.qfl"});
    // Released on destruction: the next run takes it at once.
    const qf::ProjectLock again(dir.file("real/demo.qfl"), std::chrono::milliseconds(0));
}

// The holder here is a plain descriptor with flock, so the wait is seen to depend on the lock
// itself and not on another ProjectLock object.
TEST(ProjectLock, AHeldLockIsWaitedForBoundedlyThenRefusedNamingTheHolder) {
    TempDir dir;
    const int held = open(dir.file(".demo.qfl.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Started only after the lock is held, so the whole measured time belongs to the attempt that
    // has to wait.
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        failure_of([&] { const qf::ProjectLock lock(dir.file("demo.qfl"), std::chrono::milliseconds(300)); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, held_for(dir.file("demo.qfl"), dir.file(".demo.qfl.lock"), "300 ms"));
    // Only the lower bound is checked: a busy machine may add to the wait but cannot shorten it.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(dir.file(".demo.qfl.lock")));  // the holder's, left to it
    // This is the only descriptor of that open file, so closing it also drops the lock.
    close(held);
}

// A file that merely exists, with no lock on it, does not count as held: a wait of 0 ms is enough
// to get it.
TEST(ProjectLock, TheLockFileOfAKilledRunIsTakenOverAndRemoved) {
    TempDir dir;
    spit(dir.file(".demo.qfl.lock"), "");
    // The wider mode makes the check for 0600 below meaningful: the lock has to narrow a file it
    // finds, not just create new ones properly.
    chmod(dir.file(".demo.qfl.lock").c_str(), 0644);
    {
        const qf::ProjectLock lock(dir.file("demo.qfl"), std::chrono::milliseconds(0));
        EXPECT_EQ(mode_of(dir.file(".demo.qfl.lock")), 0600u);
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

// A waiter that takes the lock on a file its holder has just removed must lock the file that the
// name now holds, or two runs would each hold a lock of their own.
TEST(ProjectLock, AWaiterLocksTheFileInPlaceAfterTheHolderRemovedItsOwn) {
    TempDir dir;
    const std::string ledger = dir.file("demo.qfl");
    // Held in an optional so that the other thread can end the lock with reset() while this scope
    // goes on.
    std::optional<qf::ProjectLock> first;
    first.emplace(ledger);
    std::thread release([&] {
        // The delay lets the second lock find the file held and begin to wait; were the lock free
        // by then, `waited` would stay false.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.reset();
    });
    bool waited = false;
    {
        const qf::ProjectLock second(ledger, std::chrono::seconds(10), [&](const std::string&) { waited = true; });
        release.join();
        EXPECT_TRUE(waited);
        EXPECT_TRUE(exists(dir.file(".demo.qfl.lock")));
        // The third attempt shows which file the second one locked. Had it kept the removed file,
        // the third would lock the new one under the same name and no failure would come back.
        EXPECT_EQ(failure_of([&] { const qf::ProjectLock third(ledger, std::chrono::milliseconds(50)); }),
                  held_for(ledger, dir.file(".demo.qfl.lock"), "50 ms"));
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{});
}

// A lock file that is not a regular file of the caller's is refused at once: nothing is followed,
// opened, created or removed.
TEST(ProjectLock, ALockFileThatIsNotARegularFileOfTheCallersIsRefusedAtOnce) {
    // One kind of object planted under the lock's name, with the end of the message expected for
    // it.
    struct Case {
        const char* label;
        std::function<bool(const std::string& lock, const std::string& target)> plant;  // false: cannot here
        std::string complaint;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [](const std::string& lock, const std::string& target) {
             // The content lets the check at the end notice a write that went through the link.
             spit(target, "precious");
             return symlink(target.c_str(), lock.c_str()) == 0;
         }, "is a symbolic link, not a regular file; remove it"},
        {"a dangling link", [](const std::string& lock, const std::string& target) {
             // The target is never made, so the directory listing would show it if opening the
             // lock had created it through the link.
             return symlink(target.c_str(), lock.c_str()) == 0;
         }, "is a symbolic link, not a regular file; remove it"},
        {"a FIFO", [](const std::string& lock, const std::string&) { return mkfifo(lock.c_str(), 0600) == 0; },
         "is a FIFO, not a regular file; remove it"},
        {"a directory", [](const std::string& lock, const std::string&) { return mkdir(lock.c_str(), 0700) == 0; },
         "is a directory, not a regular file; remove it"},
        {"another user's file", [](const std::string& lock, const std::string&) {
             spit(lock, "");
             // Giving a file away takes privilege; for an ordinary user chown fails, plant returns
             // false and the case is skipped.
             return chmod(lock.c_str(), 0666) == 0 && chown(lock.c_str(), 4242, 4242) == 0;
         }, "is a regular file owned by uid 4242, not by you; remove it once no run of theirs is under way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string lock = dir.file(".demo.qfl.lock");
        const std::string target = dir.file("target");
        if (!c.plant(lock, target)) {
            continue;  // chown needs root
        }
        const std::vector<std::string> before = list_dir(dir.path);
        const bool had_target = exists(target);
        const auto start = std::chrono::steady_clock::now();
        // A wait of 5 s is allowed while the check below demands an answer within 1 s, so a
        // refusal that first used up its wait would be noticed.
        EXPECT_EQ(failure_of([&] { const qf::ProjectLock l(dir.file("demo.qfl"), std::chrono::seconds(5)); }),
                  "cannot lock ledger '" + dir.file("demo.qfl") + "': the lock file '" + lock + "' " + c.complaint);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(list_dir(dir.path), before);
        if (had_target) {
            EXPECT_EQ(slurp(target), "precious");
        }
    }
}

}  // namespace
