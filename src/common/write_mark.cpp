/*
 * Keeps a growing end offset and two closing flags under one mutex, waking the waiting reader
 * after each change.
 */
#include "common/write_mark.hpp"

namespace qf {

void WriteMark::advance(std::uint64_t end) {
    {
        const std::lock_guard lock(mutex_);
        if (end > end_) {
            end_ = end;
        }
    }
    changed_.notify_all();
}

void WriteMark::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

void WriteMark::abandon() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        abandoned_ = true;
    }
    changed_.notify_all();
}

std::optional<std::uint64_t> WriteMark::wait_past(std::uint64_t read) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return end_ > read || closed_; });
    // Bytes written before close() are still handed out: closed at 100 with `read` at 60 gives
    // 100, then nullopt at 100. Only abandon() withholds them.
    if (end_ > read && !abandoned_) {
        return end_;
    }
    return std::nullopt;
}

bool WriteMark::abandoned() {
    const std::lock_guard lock(mutex_);
    return abandoned_;
}

}  // namespace qf
