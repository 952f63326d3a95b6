/*
 * Checks qf::OrderedPool, which runs jobs on several threads yet hands their results to a consumer
 * in the order of submission, and qf::usable_cpus. Each pool is given a thread count, a window, a
 * maker of per-worker state, a job and a consumer; jobs go in through submit, and finish has to
 * come before the results are read as complete. The shaped tests repeat the same checks over
 * several thread counts and windows, with sleeps that shuffle the order in which jobs end.
 */
#include "common/work_pool.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qftest;

namespace {

using Pool = qf::OrderedPool<int, int, std::string>;

// A few microseconds of sleep that differ from job to job, so that jobs finish out of order.
void jitter(int i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 13 * 50)); }

// The results differ from one index to the next, so a swapped or repeated one shows up in a
// comparison.
std::string job_result(int i) { return "r" + std::to_string(i * i); }

// Submits 0..count-1 to a pool whose job fails for the indices in `failing`; returns what reached the consumer.
std::vector<std::string> run_jobs(unsigned threads, std::size_t window, int count, const std::set<int>& failing = {}) {
    std::vector<std::string> consumed;
    Pool pool(
        threads, window, [] { return 0; },
        [&failing](int&, int& i) {
            jitter(i);
            // Thrown after the sleep, so a failing job takes as long as it would have taken to
            // succeed.
            if (failing.count(i) != 0) {
                throw std::runtime_error("job " + std::to_string(i) + " failed");
            }
            return job_result(i);
        },
        [&consumed](std::string&& r) { consumed.push_back(std::move(r)); });
    for (int i = 0; i < count; ++i) {
        pool.submit(i);
    }
    // Without this call some results might not yet have been consumed when the vector is returned.
    pool.finish();
    return consumed;
}

// The window bounds how far submission may run ahead of consumption; it may be smaller than the
// thread count, as in {7, 3}.
struct PoolShape {
    unsigned threads;
    std::size_t window;
};

class OrderedPoolShapes : public testing::TestWithParam<PoolShape> {};

TEST_P(OrderedPoolShapes, ResultsReachTheConsumerInSubmissionOrder) {
    const auto [threads, window] = GetParam();
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back(job_result(i));
    }
    EXPECT_EQ(run_jobs(threads, window, 300), expected);
    // No jobs at all: finish has nothing to wait for and the consumer is never called.
    EXPECT_EQ(run_jobs(threads, window, 0), std::vector<std::string>{});
}

TEST_P(OrderedPoolShapes, TheFirstFailureInSubmissionOrderIsReported) {
    const auto [threads, window] = GetParam();
    // 45 and 46 fail fast beside a slow 40 with the same fault; 40 must still be the one reported.
    std::vector<std::string> consumed;
    // Declared outside the lambda, as `consumed` is, so that both outlive the pool and can be read
    // after it is destroyed.
    std::atomic<int> highest_started{-1};
    const std::string failure = failure_of([&] {
        Pool pool(
            threads, window, [] { return 0; },
            [&](int&, int& i) {
                // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop
                // ends when this job's index is stored or another thread has stored one at least
                // as high.
                for (int seen = highest_started.load(); seen < i && !highest_started.compare_exchange_weak(seen, i);) {
                }
                if (i == 40) {
                    // Gives 45 and 46 time to fail first where the shape allows it, as with 7
                    // threads and a window of 28. With a window of 4 they cannot start before 40
                    // has been dealt with.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (i == 40 || i == 45 || i == 46) {
                    throw std::runtime_error("job " + std::to_string(i) + " failed");
                }
                return job_result(i);
            },
            [&](std::string&& r) { consumed.push_back(std::move(r)); });
        // Submitting and finishing are both inside the lambda, so the failure is caught whichever
        // of the two calls throws it.
        for (int i = 0; i < 200; ++i) {
            pool.submit(i);
        }
        pool.finish();
    });
    EXPECT_EQ(failure, "job 40 failed");
    // Jobs 0 to 39 succeeded and were consumed; nothing from 40 on was, even if some later job had
    // already finished.
    ASSERT_EQ(consumed.size(), 40u);
    EXPECT_EQ(consumed.back(), job_result(39));
    // Submission stops at the failure, so no job beyond the window behind it ever starts.
    EXPECT_LT(highest_started.load(), 40 + static_cast<int>(window));
}

// Violations are counted in atomics inside the jobs and judged after finish, since many jobs may
// run at once.
TEST_P(OrderedPoolShapes, NoMoreThanTheWindowIsOutstanding) {
    const auto [threads, window] = GetParam();
    std::atomic<int> consumed{0};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    // With a window of 4, job 7 needs 4 results consumed. At 3 the test 7 >= 3 + 4 holds and the
    // job is counted here; at 4 it does not.
    std::atomic<int> beyond_window{0};
    Pool pool(
        threads, window, [] { return 0; },
        [&](int&, int& i) {
            // Job i may start only once i - window + 1 results have been consumed.
            if (i >= consumed.load() + static_cast<int>(window)) {
                ++beyond_window;
            }
            const int now = ++running;
            // The same lock-free maximum as above, this time over the number of jobs running
            // together.
            for (int seen = most_running.load(); seen < now && !most_running.compare_exchange_weak(seen, now);) {
            }
            jitter(i);
            // Lowered after the sleep, so that overlapping jobs are seen as overlapping.
            --running;
            return job_result(i);
        },
        [&](std::string&&) { ++consumed; });
    for (int i = 0; i < 200; ++i) {
        pool.submit(i);
    }
    pool.finish();
    EXPECT_EQ(consumed.load(), 200);
    EXPECT_EQ(beyond_window.load(), 0);
    // Either limit may be the tighter one: 7 threads with a window of 3 can run at most 3 jobs
    // together.
    EXPECT_LE(most_running.load(), static_cast<int>(std::min<std::size_t>(threads, window)));
}

INSTANTIATE_TEST_SUITE_P(Threads, OrderedPoolShapes,
                         testing::Values(PoolShape{1, 1}, PoolShape{1, 8}, PoolShape{2, 1}, PoolShape{2, 4},
                                         PoolShape{7, 3}, PoolShape{7, 28}),
                         [](const testing::TestParamInfo<PoolShape>& shape) {
                             // Gives names such as 7threads_window28; a test name may hold only
                             // letters, digits and underscores.
                             return std::to_string(shape.param.threads) + "threads_window" +
                                    std::to_string(shape.param.window);
                         });

// With a single thread the pool does the work in the caller, so `job_threads` and `consumed` need
// no locking.
TEST(OrderedPool, OneThreadRunsEveryJobInlineBeforeSubmitReturns) {
    const std::thread::id caller = std::this_thread::get_id();
    // The maker returns the incremented count, so the only state is 1 and job i yields 1000 + i. A
    // second state would show as a result of 2000 or more.
    int states = 0;
    std::vector<std::thread::id> job_threads;
    std::vector<int> consumed;
    qf::OrderedPool<int, int, int> pool(
        1, 4, [&] { return ++states; },
        [&](int& state, int& i) {
            job_threads.push_back(std::this_thread::get_id());
            return state * 1000 + i;
        },
        [&](int&& r) { consumed.push_back(r); });
    for (int i = 0; i < 5; ++i) {
        pool.submit(i);
        ASSERT_EQ(consumed.size(), static_cast<std::size_t>(i + 1));  // no queue: consumed at once
    }
    pool.finish();
    EXPECT_EQ(states, 1);
    EXPECT_EQ(consumed, (std::vector<int>{1000, 1001, 1002, 1003, 1004}));
    // Parentheses select the constructor that takes a count and a value: five copies of the
    // caller's id.
    EXPECT_EQ(job_threads, std::vector<std::thread::id>(5, caller));
}

// Each state remembers the first thread that used it, so a state passed between workers is noticed
// by the next thread.
TEST(OrderedPool, EachWorkerOwnsOneStateMadeOnce) {
    struct Owner {
        int id;
        std::thread::id user;  // the one thread that runs jobs with this state
    };
    std::atomic<int> made{0};
    std::atomic<int> shared_state_uses{0};
    std::set<std::thread::id> job_threads;
    qf::OrderedPool<Owner, int, std::thread::id> pool(
        3, 12, [&] { return Owner{made++, {}}; },
        [&](Owner& owner, int& i) {
            // A default thread id stands for no thread, which marks a state that has not been used
            // yet.
            if (owner.user == std::thread::id{}) {
                owner.user = std::this_thread::get_id();
            } else if (owner.user != std::this_thread::get_id()) {
                ++shared_state_uses;
            }
            jitter(i);
            return std::this_thread::get_id();
        },
        [&](std::thread::id&& t) { job_threads.insert(t); });
    for (int i = 0; i < 120; ++i) {
        pool.submit(i);
    }
    pool.finish();
    EXPECT_EQ(made.load(), 3);
    EXPECT_EQ(shared_state_uses.load(), 0);
    // With more than one thread the caller runs none of the jobs itself.
    EXPECT_EQ(job_threads.count(std::this_thread::get_id()), 0u);
    // An upper bound only, as a worker may happen to get no job.
    EXPECT_LE(job_threads.size(), 3u);
}

// An exception from the consumer has to come out to the caller with its message unchanged, whether
// jobs run inline or on workers.
TEST(OrderedPool, AFailingConsumerOrAnAbandonedPoolStopsCleanly) {
    for (const unsigned threads : {1u, 2u, 7u}) {
        SCOPED_TRACE(threads);
        int consumed = 0;
        EXPECT_EQ(failure_of([&] {
                      Pool pool(
                          threads, 6, [] { return 0; }, [](int&, int& i) { return job_result(i); },
                          [&](std::string&&) {
                              // The tenth result is counted before the throw, so a final count of
                              // 10 shows that the consumer was not called again afterwards.
                              if (++consumed == 10) {
                                  throw std::runtime_error("cannot write");
                              }
                          });
                      for (int i = 0; i < 100; ++i) {
                          pool.submit(i);
                      }
                      pool.finish();
                  }),
                  "cannot write");
        EXPECT_EQ(consumed, 10);

        // Destroyed with jobs still queued and running, without finish(): nothing hangs.
        Pool abandoned(
            threads, 50, [] { return 0; },
            [](int&, int& i) {
                // The sleep makes it likely that jobs are still under way when the pool is
                // destroyed at the end of the loop body.
                jitter(i);
                return job_result(i);
            },
            [](std::string&&) {});
        // 40 jobs stay below the window of 50, so the window gives submit no reason to wait for
        // results.
        for (int i = 0; i < 40; ++i) {
            abandoned.submit(i);
        }
    }
}

// The maker's exception leaves the constructor itself, so the caller never holds a pool that lacks
// a worker's state.
TEST(OrderedPool, AStateThatCannotBeMadeFailsTheConstruction) {
    int made = 0;
    const auto make = [&made] {
        // One state is made before the failure, so a pool with part of its states ready must also
        // be torn down without hanging.
        if (++made == 2) {
            throw std::runtime_error("no context");
        }
        return 0;
    };
    EXPECT_EQ(failure_of([&] { Pool(3, 3, make, [](int&, int&) { return std::string(); }, [](std::string&&) {}); }),
              "no context");
    // A thread count of zero is rejected rather than raised to one.
    EXPECT_THROW(Pool(0, 3, [] { return 0; }, [](int&, int&) { return std::string(); }, [](std::string&&) {}),
                 std::invalid_argument);
}

// The count follows the CPUs that the thread may run on, not those the machine has.
TEST(UsableCpus, FollowsTheAffinityMaskOfTheCallingThread) {
    EXPECT_GE(qf::usable_cpus(), 1u);
    unsigned pinned = 0;
    // Pinned in a thread of its own, since the mask applies to the calling thread and would
    // otherwise hold for the tests that follow. If an assertion leaves the lambda early, `pinned`
    // stays 0 and the last check fails too.
    std::thread([&pinned] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
        int first = 0;
        // Takes the first CPU already allowed, as CPU 0 may be outside the mask. A running thread
        // has at least one, so the search ends.
        while (!CPU_ISSET(first, &cpus)) {
            ++first;
        }
        CPU_ZERO(&cpus);
        CPU_SET(first, &cpus);
        ASSERT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
        pinned = qf::usable_cpus();
    }).join();
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
