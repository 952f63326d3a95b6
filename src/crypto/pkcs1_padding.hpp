#pragma once
// The encryption block of RSAES-PKCS1-v1_5, 0x00 0x02 PS 0x00 M, with its padding PS drawn from a
// pool of random bytes: the library's own padding asks the generator for bytes several times per
// value, which costs a tenth of a 4096-bit public-key operation.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qf {

// Bytes of padding that RSAES-PKCS1-v1_5 adds: a message holds at most k - 11 bytes.
inline constexpr std::size_t k_pkcs1_overhead = 11;

// Fills a buffer with random bytes; throws when it cannot.
using ByteSource = std::function<void(std::span<unsigned char>)>;

// The library's generator as a ByteSource.
void draw_random_bytes(std::span<unsigned char> out);

// Nonzero random bytes, taken from a pool that is refilled from the source in large blocks.
// Each byte is handed out once and wiped from the pool as it goes; the rest is wiped on destruction.
class NonzeroBytes {
public:
    explicit NonzeroBytes(ByteSource source = draw_random_bytes);
    ~NonzeroBytes();
    NonzeroBytes(NonzeroBytes&&) = default;
    NonzeroBytes& operator=(NonzeroBytes&&) = delete;

    // Writes out.size() bytes, none of them zero, in the order the source gave them.
    void fill(std::span<unsigned char> out);

private:
    ByteSource source_;
    std::vector<unsigned char> pool_;
    std::size_t next_;
};

// Writes the block for `message` into `block` (k bytes, k >= message.size() + k_pkcs1_overhead):
// 0x00, 0x02, k - 3 - message.size() nonzero bytes from `padding`, 0x00, the message.
void encode_pkcs1_block(std::string_view message, std::span<unsigned char> block, NonzeroBytes& padding);

}  // namespace qf
