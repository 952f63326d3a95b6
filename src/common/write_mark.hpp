#pragma once
// How far one thread has written a file that another thread reads back as it grows: the reader
// never waits for memory to be handed back, and the writer never waits for the reader.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qf {

class WriteMark {
public:
    // Writing side: the file's bytes before `end` are written and readable.
    void advance(std::uint64_t end);
    // Nothing more comes; the reading side sees the end once it has read up to the mark.
    void close();
    // Nothing more is wanted: the reading side sees the end at once, wherever it is.
    void abandon();

    // Reading side: waits until the mark is past `read` or closed; the mark, or nullopt once
    // it is closed at `read`.
    std::optional<std::uint64_t> wait_past(std::uint64_t read);
    bool abandoned();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t end_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
};

}  // namespace qf
