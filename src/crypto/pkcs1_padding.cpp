/*
 * Builds RSAES-PKCS1-v1_5 encryption blocks, taking the padding from a pool of random bytes.
 * encode_pkcs1_block asks NonzeroBytes for padding; fill copies runs of nonzero bytes out of the
 * pool and calls the byte source again when the pool is used up and more is needed. Zeros are
 * dropped, because the first zero after the 0x02 marks where the padding ends.
 */
#include "crypto/pkcs1_padding.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qf {
namespace {

// Enough padding for about thirty 4096-bit values per call into the generator.
constexpr std::size_t k_pool_bytes = 16384;

}  // namespace

void draw_random_bytes(std::span<unsigned char> out) {
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw_openssl("drawing random bytes");
    }
}

// Starting with next_ at the end marks the pool as empty, so nothing is drawn until the first
// fill.
NonzeroBytes::NonzeroBytes(ByteSource source)
    : source_(std::move(source)), pool_(k_pool_bytes), next_(pool_.size()) {}

NonzeroBytes::~NonzeroBytes() {
    OPENSSL_cleanse(pool_.data(), pool_.size());
}

void NonzeroBytes::fill(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        if (next_ == pool_.size()) {
            source_(pool_);
            next_ = 0;
        }
        // Copy the run of nonzero bytes up to the next zero, then step over the zero.
        unsigned char* const start = pool_.data() + next_;
        const std::size_t available = pool_.size() - next_;
        const void* zero = std::memchr(start, 0, available);
        const std::size_t run = zero == nullptr ? available : static_cast<std::size_t>(
                                                                  static_cast<const unsigned char*>(zero) - start);
        const std::size_t taken = std::min(run, out.size() - filled);
        std::memcpy(out.data() + filled, start, taken);
        OPENSSL_cleanse(start, taken);
        filled += taken;
        next_ += taken;
        // Skips the zero that ended the run: from 5 9 0 7, a request for 3 bytes gets 5 9 7. If
        // the request ended inside the run, the next byte is nonzero and stays.
        if (taken == run && next_ < pool_.size()) {
            ++next_;
        }
    }
}

void encode_pkcs1_block(std::string_view message, std::span<unsigned char> block, NonzeroBytes& padding) {
    if (block.size() < message.size() + k_pkcs1_overhead) {
        fail("RSA encryption failed: the message is too long for the key");
    }
    // At least 8 after the check above; a 32-byte message in a 512-byte block gets 477.
    const std::size_t padding_bytes = block.size() - 3 - message.size();
    block[0] = 0x00;
    block[1] = 0x02;
    padding.fill(block.subspan(2, padding_bytes));
    block[2 + padding_bytes] = 0x00;
    if (!message.empty()) {
        std::memcpy(block.data() + 3 + padding_bytes, message.data(), message.size());
    }
}

}  // namespace qf
