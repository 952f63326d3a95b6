/*
 * Buffer indices travel a cycle, free_ to filling_ to sent_ to reading_ and back, so each buffer
 * is in one place at a time. The mutex guards only this bookkeeping: bytes are filled and read
 * outside it, which works because no buffer is resized until destruction. Both sides wait on one
 * condition variable, each with its own predicate.
 */
#include "common/piece_pipe.hpp"

#include "common/ossl.hpp"

#include <stdexcept>

namespace qf {

PiecePipe::PiecePipe(std::size_t buffers, std::size_t buffer_bytes) : buffers_(buffers) {
    if (buffers == 0 || buffer_bytes == 0) {
        throw std::invalid_argument("a piece pipe needs at least one buffer of one byte");
    }
    for (std::size_t i = 0; i < buffers; ++i) {
        buffers_[i].resize(buffer_bytes);
        free_.push_back(i);
    }
}

PiecePipe::~PiecePipe() {
    // No lock is taken here, so both threads must have finished with the pipe.
    for (std::string& buffer : buffers_) {
        wipe(buffer);
    }
}

std::span<char> PiecePipe::take_free() {
    std::unique_lock lock(mutex_);
    if (filling_ == k_none) {
        // With two buffers, one sent and one being read, this waits for give_back().
        changed_.wait(lock, [this] { return !free_.empty(); });
        filling_ = free_.front();
        free_.pop_front();
    }
    return std::span<char>(buffers_[filling_]);
}

void PiecePipe::send(std::size_t used) {
    {
        const std::lock_guard lock(mutex_);
        // Zero is refused because receive() returns an empty piece to mean the end.
        if (filling_ == k_none || used == 0 || used > buffers_[filling_].size()) {
            throw std::logic_error("a piece pipe sends only a taken buffer, with at least one byte of it");
        }
        sent_.emplace_back(filling_, used);
        filling_ = k_none;
    }
    changed_.notify_all();
}

void PiecePipe::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::string_view PiecePipe::receive() {
    std::unique_lock lock(mutex_);
    if (reading_ != k_none) {
        throw std::logic_error("a piece pipe hands out one piece at a time");
    }
    changed_.wait(lock, [this] { return !sent_.empty() || closed_; });
    // Reached only when closed_ is set; pieces sent before close() are delivered first.
    if (sent_.empty()) {
        return {};
    }
    const auto [buffer, used] = sent_.front();
    sent_.pop_front();
    reading_ = buffer;
    return std::string_view(buffers_[buffer].data(), used);
}

void PiecePipe::give_back() {
    {
        const std::lock_guard lock(mutex_);
        if (reading_ == k_none) {
            return;
        }
        free_.push_back(reading_);
        reading_ = k_none;
    }
    changed_.notify_all();
}

}  // namespace qf
