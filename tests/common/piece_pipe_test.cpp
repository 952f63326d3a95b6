#include "common/piece_pipe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Many more pieces than buffers, of every length up to a buffer's, come through whole and in order
// while the reading side is slower or faster than the filling side.
TEST(PiecePipe, PiecesArriveWholeAndInOrderThroughFewBuffers) {
    constexpr std::size_t k_buffer = 7;
    for (const std::size_t buffers : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        SCOPED_TRACE(buffers);
        qf::PiecePipe pipe(buffers, k_buffer);
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < 500; ++i) {
            sent.push_back(std::string(1 + i % k_buffer, static_cast<char>('a' + i % 26)));
        }
        std::vector<std::string> received;
        std::thread reader([&] {
            for (std::string_view piece = pipe.receive(); !piece.empty(); piece = pipe.receive()) {
                received.emplace_back(piece);
                pipe.give_back();
                if (received.size() % 50 == 0) {
                    std::this_thread::yield();
                }
            }
        });
        for (const std::string& piece : sent) {
            const std::span<char> buffer = pipe.take_free();
            ASSERT_EQ(buffer.size(), k_buffer);
            // A buffer taken and not sent is the one handed out again.
            ASSERT_EQ(pipe.take_free().data(), buffer.data());
            std::memcpy(buffer.data(), piece.data(), piece.size());
            pipe.send(piece.size());
        }
        pipe.close();
        reader.join();
        EXPECT_EQ(received, sent);
    }
}

TEST(PiecePipe, ClosingWithNothingSentEndsTheReader) {
    qf::PiecePipe pipe(2, 16);
    std::thread reader([&] { EXPECT_TRUE(pipe.receive().empty()); });
    pipe.close();
    reader.join();
}

TEST(PiecePipe, OnlyATakenBufferIsSent) {
    qf::PiecePipe pipe(1, 4);
    EXPECT_THROW(pipe.send(1), std::logic_error);
    (void)pipe.take_free();
    EXPECT_THROW(pipe.send(0), std::logic_error);
    EXPECT_THROW(pipe.send(5), std::logic_error);
    pipe.send(4);
    EXPECT_EQ(pipe.receive().size(), 4u);
    EXPECT_THROW((void)pipe.receive(), std::logic_error);
    EXPECT_THROW(qf::PiecePipe(0, 4), std::invalid_argument);
}

}  // namespace
