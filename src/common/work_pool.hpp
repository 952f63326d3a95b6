#pragma once
// Independent jobs run on worker threads, their results handed back in the order they were submitted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace qf {

// The number of CPUs this process may run on (its affinity mask); 1 when that cannot be read.
unsigned usable_cpus();

// Runs `work` over submitted inputs on `threads` workers, each owning a State made once by `make_state`,
// and hands every result to `consume` on the calling thread in submission order. At most `window` jobs are
// outstanding (submitted, not yet consumed), so memory stays bounded whatever the number of inputs.
// The run behaves as a single-threaded one would: the first job, in submission order, that throws has
// its exception rethrown when the consumer reaches it, and later results are discarded; jobs after a
// failing one are not started. After submit() or finish() throws, the pool may only be destroyed.
// With one thread every job runs inline in submit(), on the calling thread, and no thread is created.
// `work` runs concurrently: it may change only its State and its Input, and read shared data.
template <class State, class Input, class Result>
class OrderedPool {
public:
    using MakeState = std::function<State()>;
    using Work = std::function<Result(State&, Input&)>;
    using Consume = std::function<void(Result&&)>;

    OrderedPool(unsigned threads, std::size_t window, const MakeState& make_state, Work work, Consume consume)
        : work_(std::move(work)), consume_(std::move(consume)), window_(window) {
        if (threads == 0 || window == 0) {
            throw std::invalid_argument("a work pool needs at least one thread and a window of one job");
        }
        // States are made here, in order, so that a failure to make one reaches the caller directly.
        for (unsigned i = 0; i < threads; ++i) {
            states_.push_back(std::make_unique<State>(make_state()));
        }
        if (threads > 1) {
            for (unsigned i = 0; i < threads; ++i) {
                workers_.emplace_back([this, i] { run_worker(*states_[i]); });
            }
        }
    }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Stops the workers after the jobs they are running; results not consumed are discarded.
    ~OrderedPool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        workers_.clear();  // joins
    }

    // Queues one job, first consuming in order, waiting when needed, until fewer than `window` are outstanding;
    // also consumes every result that is already done. Rethrows a job's failure or the consumer's.
    void submit(Input input) {
        if (workers_.empty()) {
            consume_(work_(*states_.front(), input));
            return;
        }
        std::unique_lock lock(mutex_);
        while (slots_.size() >= window_) {
            consume_front(lock);
        }
        slots_.emplace_back(std::move(input));
        work_ready_.notify_one();
        while (!slots_.empty() && slots_.front().done) {
            consume_front(lock);
        }
    }

    // Waits for every outstanding job and consumes its result in order.
    void finish() {
        std::unique_lock lock(mutex_);
        while (!slots_.empty()) {
            consume_front(lock);
        }
    }

private:
    struct Slot {
        explicit Slot(Input&& in) : input(std::move(in)) {}
        Input input;
        std::optional<Result> result;
        std::exception_ptr failure;
        bool done = false;
    };

    // Waits for the oldest job, takes it off the queue and hands its result over with the lock released.
    void consume_front(std::unique_lock<std::mutex>& lock) {
        result_ready_.wait(lock, [this] { return slots_.front().done; });
        Slot& front = slots_.front();
        if (front.failure) {
            // Later jobs are no longer wanted: a failed pool is only destroyed.
            stopping_ = true;
            std::rethrow_exception(front.failure);
        }
        Result result = std::move(*front.result);
        slots_.pop_front();
        ++front_number_;
        lock.unlock();
        // Relocked by the time the consumer's exception, if any, leaves.
        struct Relock {
            std::unique_lock<std::mutex>& held;
            ~Relock() { held.lock(); }
        } relock{lock};
        consume_(std::move(result));
    }

    void run_worker(State& state) {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return stopping_ || next_number_ < front_number_ + slots_.size(); });
            if (stopping_) {
                return;
            }
            const std::size_t number = next_number_++;
            // A deque keeps its elements in place as others are added; this one stays until it is done.
            Slot& slot = slots_[number - front_number_];
            if (failed_number_ && number > *failed_number_) {
                slot.done = true;  // never consumed: an earlier job failed
                continue;
            }
            lock.unlock();
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result.emplace(work_(state, slot.input));
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            slot.result = std::move(result);
            slot.failure = failure;
            slot.done = true;
            if (failure && (!failed_number_ || number < *failed_number_)) {
                failed_number_ = number;
            }
            result_ready_.notify_one();
        }
    }

    Work work_;
    Consume consume_;
    std::size_t window_;
    std::vector<std::unique_ptr<State>> states_;

    std::mutex mutex_;
    std::condition_variable work_ready_;    // a job was queued, or the pool stops
    std::condition_variable result_ready_;  // a job is done
    std::deque<Slot> slots_;                // outstanding jobs, oldest first
    std::size_t front_number_ = 0;          // submission number of slots_.front()
    std::size_t next_number_ = 0;           // submission number of the next job to start
    std::optional<std::size_t> failed_number_;  // the earliest job known to have failed
    bool stopping_ = false;

    std::vector<std::jthread> workers_;  // last: joined before anything they use goes
};

}  // namespace qf
