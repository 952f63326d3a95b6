#include "common/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The flags of the mapping of this process that holds `address`, as /proc/self/smaps lists them.
std::string mapping_flags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return {};
}

}  // namespace

// A large buffer keeps what is written to it, and its mapping is marked for huge pages when the
// kernel took the advice, past its first bytes; a small one is not advised.
TEST(HugePages, AdvisesLargeBuffersOnly) {
    std::string text;
    qf::reserve_huge(text, 64u << 20);
    ASSERT_GE(text.capacity(), 64u << 20);
    const char* before = text.data();
    for (int i = 0; i < 64 * 1024; ++i) {
        text.append(1024, static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(text.data(), before);  // filled without growing
    EXPECT_EQ(text[0], 'a');
    EXPECT_EQ(text[1025], 'b');
    EXPECT_EQ(text.back(), static_cast<char>('a' + (64 * 1024 - 1) % 26));
    // Past its first bytes only: a short text holds no huge page.
    if (mapping_flags(text.data() + text.size() / 2).find(" hg") != std::string::npos) {
        EXPECT_EQ(mapping_flags(text.data()).find(" hg"), std::string::npos);
    }
    if (qf::advise_huge_pages(text.data(), text.capacity())) {
        EXPECT_NE(mapping_flags(text.data() + text.size() / 2).find(" hg"), std::string::npos);
    }
    std::string small;
    EXPECT_FALSE(qf::advise_huge_pages(small.data(), small.capacity()));
    EXPECT_FALSE(qf::advise_huge_pages(nullptr, 100u << 20));
    EXPECT_FALSE(qf::advise_huge_pages(text.data(), qf::k_huge_page_advice_min - 1));
}

