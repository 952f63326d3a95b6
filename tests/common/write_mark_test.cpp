/*
 * Runs one thread writing a file and another reading it back, with a shared mark carrying the
 * count of bytes ready to read. The writer writes, flushes, then advances the mark; the reader
 * waits for the mark to pass what it holds and stops when the wait returns nothing, after a close
 * or an abandon.
 */
#include "common/files.hpp"
#include "common/write_mark.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// A file read back while it is written, following the mark, comes out whole, however the two
// sides' paces compare; closing ends the reader at the mark.
TEST(WriteMark, TheReaderGetsEveryByteWrittenBeforeTheMark) {
    qftest::TempDir dir;
    std::string written;
    for (int i = 0; written.size() < (1u << 20); ++i) {
        written += std::to_string(i) + ",";
    }
    // The text comes to 1,048,580 bytes, so the largest piece makes two writes, the second of 4
    // bytes.
    for (const std::size_t piece : {std::size_t{1} << 10, std::size_t{7777}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        const std::string path = dir.file("grown" + std::to_string(piece));
        qf::AtomicFile file(path, qf::FileAccess::ordinary, "file");
        qf::WriteMark mark;
        std::string read_back;
        qf::FileDescriptor text = file.read_back();
        std::thread reader([&] {
            std::uint64_t read = 0;
            for (auto end = mark.wait_past(read); end; end = mark.wait_past(read)) {
                std::string chunk(static_cast<std::size_t>(*end - read), '\0');
                const std::size_t n = text.read_some_at(chunk.data(), chunk.size(), read);
                // A read of zero would leave the position unchanged and repeat the loop; a short
                // read is fine, as the next wait starts from there.
                ASSERT_NE(n, 0u);
                read_back.append(chunk, 0, n);
                read += n;
            }
        });
        std::uint64_t end = 0;
        for (std::size_t at = 0; at < written.size(); at += piece) {
            const std::string_view part = std::string_view(written).substr(at, piece);
            file.write(part);
            // Flushing must come before the advance, since the reader uses another descriptor.
            file.flush();
            end += part.size();
            mark.advance(end);
        }
        mark.close();
        reader.join();
        EXPECT_TRUE(read_back == written);
        file.commit();
        EXPECT_TRUE(qftest::slurp(path) == written);
    }
}

TEST(WriteMark, AbandoningEndsTheReaderWhereverItIs) {
    qf::WriteMark closed;
    closed.close();
    EXPECT_FALSE(closed.wait_past(0));

    qf::WriteMark abandoned;
    abandoned.advance(100);
    EXPECT_EQ(abandoned.wait_past(10), std::optional<std::uint64_t>(100));
    abandoned.abandon();
    EXPECT_FALSE(abandoned.wait_past(10));
    EXPECT_TRUE(abandoned.abandoned());

    qf::WriteMark waiting;
    std::thread reader([&] { EXPECT_FALSE(waiting.wait_past(0)); });
    // This may run before or after the thread starts waiting; both must end it.
    waiting.abandon();
    reader.join();
}

}  // namespace
