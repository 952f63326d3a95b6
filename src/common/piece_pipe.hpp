#pragma once
// Pieces of bytes handed in order from the thread that fills them to the thread that reads them,
// through a fixed set of buffers: memory stays the same however many pieces pass.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf {

// One filling thread and one reading thread; the buffers are wiped when the pipe goes.
class PiecePipe {
public:
    PiecePipe(std::size_t buffers, std::size_t buffer_bytes);
    ~PiecePipe();
    PiecePipe(const PiecePipe&) = delete;
    PiecePipe& operator=(const PiecePipe&) = delete;

    // Filling side: a free buffer, waiting until the reading side gives one back; the same buffer
    // again until it is sent.
    std::span<char> take_free();
    // Hands on the buffer from take_free(), holding its first `used` bytes (at least one).
    void send(std::size_t used);
    // Sends nothing more: the reading side sees the end once it has read what was sent.
    void close();

    // Reading side: the next piece, waiting for it; empty at the end. The piece stays valid
    // until give_back().
    std::string_view receive();
    void give_back();

private:
    static constexpr std::size_t k_none = static_cast<std::size_t>(-1);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> buffers_;
    std::deque<std::size_t> free_;
    std::deque<std::pair<std::size_t, std::size_t>> sent_;  // buffer, bytes used
    std::size_t filling_ = k_none;
    std::size_t reading_ = k_none;
    bool closed_ = false;
};

}  // namespace qf
