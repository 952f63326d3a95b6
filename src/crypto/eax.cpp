#include "crypto/eax.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace qf {
namespace {

constexpr std::size_t k_block_bytes = 16;
// EVP_EncryptUpdate takes an int length, so long payloads go through in pieces.
constexpr std::size_t k_ctr_chunk = std::size_t{1} << 30;
// CMAC's CBC pass writes its blocks here, a few kilobytes at a time, and keeps only the last.
constexpr std::size_t k_mac_scratch_bytes = std::size_t{8} << 10;

using Block = std::array<unsigned char, k_block_bytes>;

struct AesChoice {
    const EVP_CIPHER* ctr;
    const EVP_CIPHER* cbc;  // CMAC runs over the CBC form of the same cipher
};

AesChoice choose_aes(std::size_t key_bytes) {
    switch (key_bytes) {
    case 16:
        return {EVP_aes_128_ctr(), EVP_aes_128_cbc()};
    case 24:
        return {EVP_aes_192_ctr(), EVP_aes_192_cbc()};
    case 32:
        return {EVP_aes_256_ctr(), EVP_aes_256_cbc()};
    default:
        fail("an AES key must be 16, 24 or 32 bytes long, not " + std::to_string(key_bytes));
    }
}


// The CMAC subkey after `block`: doubling in GF(2^128), reduced by x^128 + x^7 + x^2 + x + 1.
Block doubled(const Block& block) {
    Block out{};
    for (std::size_t i = 0; i < k_block_bytes; ++i) {
        const unsigned next = i + 1 < k_block_bytes ? block[i + 1] >> 7 : 0;
        out[i] = static_cast<unsigned char>((block[i] << 1) | next);
    }
    if ((block[0] & 0x80) != 0) {
        out[k_block_bytes - 1] ^= 0x87;
    }
    return out;
}

// OMAC^t(data) = CMAC(key, [t]_128 || data): the 16-byte block holding t sets the three
// computations of one message apart. Data may come in pieces between begin() and finish().
// CMAC is a CBC-MAC whose last block is masked with a subkey first, so all blocks but the last go
// through AES-CBC many at once (OpenSSL's own CMAC makes one cipher call per block).
struct Omac {
    Omac(std::string_view key, const EVP_CIPHER* cbc) : ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
        const Block zero{};
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), cbc, nullptr, bytes_of(key), zero.data()) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            throw_openssl("CMAC setup");
        }
        // K1 = 2L and K2 = 4L, where L is the cipher of the zero block.
        chain(zero.data(), zero.size());
        Block l{};
        std::copy_n(scratch.begin(), l.size(), l.begin());
        k1 = doubled(l);
        k2 = doubled(k1);
        OPENSSL_cleanse(l.data(), l.size());
    }
    ~Omac() {
        OPENSSL_cleanse(k1.data(), k1.size());
        OPENSSL_cleanse(k2.data(), k2.size());
        OPENSSL_cleanse(held.data(), held.size());
        OPENSSL_cleanse(scratch.data(), scratch.size());
    }
    Omac(const Omac&) = delete;
    Omac& operator=(const Omac&) = delete;

    void begin(unsigned char t) {
        const Block zero{};
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, zero.data()) != 1) {
            throw_openssl("CMAC setup");
        }
        held_bytes = 0;
        Block prefix{};
        prefix[k_block_bytes - 1] = t;
        update(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
    }

    void update(std::string_view data) {
        const unsigned char* in = bytes_of(data);
        std::size_t left = data.size();
        // The held block is chained only once more data shows that it is not the last.
        const std::size_t topped = std::min(k_block_bytes - held_bytes, left);
        std::copy_n(in, topped, held.begin() + static_cast<std::ptrdiff_t>(held_bytes));
        held_bytes += topped;
        in += topped;
        left -= topped;
        if (left == 0) {
            return;
        }
        chain(held.data(), held.size());
        const std::size_t last = left % k_block_bytes == 0 ? k_block_bytes : left % k_block_bytes;
        chain(in, left - last);
        std::copy_n(in + (left - last), last, held.begin());
        held_bytes = last;
    }

    Block finish() {
        // A whole last block is masked with K1; a partial one is padded with 0x80 0x00... and masked with K2.
        Block last{};
        std::copy_n(held.begin(), held_bytes, last.begin());
        const Block& subkey = held_bytes == k_block_bytes ? k1 : k2;
        if (held_bytes < k_block_bytes) {
            last[held_bytes] = 0x80;
        }
        for (std::size_t i = 0; i < k_block_bytes; ++i) {
            last[i] ^= subkey[i];
        }
        chain(last.data(), last.size());
        OPENSSL_cleanse(last.data(), last.size());
        Block out{};
        std::copy_n(scratch.begin(), out.size(), out.begin());
        return out;
    }

    Block tweaked(unsigned char t, std::string_view data) {
        begin(t);
        update(data);
        return finish();
    }

    // Runs `size` bytes, a multiple of the block, through the CBC chain; the last cipher block
    // starts the scratch afterwards.
    void chain(const unsigned char* in, std::size_t size) {
        while (size > 0) {
            const std::size_t piece = std::min(size, scratch.size());
            int written = 0;
            if (EVP_EncryptUpdate(ctx.get(), scratch.data(), &written, in, static_cast<int>(piece)) != 1 ||
                static_cast<std::size_t>(written) != piece) {
                throw_openssl("CMAC");
            }
            in += piece;
            size -= piece;
            if (size == 0 && piece > k_block_bytes) {
                std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(piece - k_block_bytes), k_block_bytes,
                            scratch.begin());
            }
        }
    }

    CipherCtxPtr ctx;
    Block k1{};
    Block k2{};
    Block held{};  // the last block seen so far, whole or not
    std::size_t held_bytes = 0;
    std::array<unsigned char, k_mac_scratch_bytes> scratch{};
};

// AES-CTR over any number of pieces, the counter starting at `iv` and running over all 128 bits.
struct Ctr {
    Ctr(const EVP_CIPHER* cipher, std::string_view key, const Block& iv) : ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes_of(key), iv.data()) != 1) {
            throw_openssl("AES-CTR setup");
        }
    }

    // `in` into `out`: the same length, possibly the same memory.
    void run(std::string_view in, char* out) {
        std::size_t done = 0;
        while (done < in.size()) {
            const std::size_t piece = std::min(k_ctr_chunk, in.size() - done);
            int written = 0;
            if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + done), &written,
                                  bytes_of(in) + done, static_cast<int>(piece)) != 1 ||
                static_cast<std::size_t>(written) != piece) {
                throw_openssl("AES-CTR encryption");
            }
            done += piece;
        }
    }

    CipherCtxPtr ctx;
};

EaxTag combine(const Block& n, const Block& h, const Block& c) {
    EaxTag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        tag[i] = static_cast<unsigned char>(n[i] ^ h[i] ^ c[i]);
    }
    return tag;
}

}  // namespace

struct EaxStream::State {
    State(std::string_view key, const AesChoice& aes) : omac(key, aes.cbc), n{}, h{} {}

    Omac omac;
    Block n;
    Block h;
    std::optional<Ctr> ctr;
    bool tagged = false;
};

EaxStream::EaxStream(std::string_view key, std::string_view nonce, std::string_view header) {
    const AesChoice aes = choose_aes(key.size());
    state_ = std::make_unique<State>(key, aes);
    state_->n = state_->omac.tweaked(0, nonce);
    state_->h = state_->omac.tweaked(1, header);
    state_->ctr.emplace(aes.ctr, key, state_->n);
    state_->omac.begin(2);
}

EaxStream::~EaxStream() = default;

void EaxStream::encrypt(std::string_view in, char* out) {
    state_->ctr->run(in, out);
    authenticate(std::string_view(out, in.size()));
}

void EaxStream::authenticate(std::string_view ciphertext) {
    if (state_->tagged) {
        fail("EAX: a piece of ciphertext came after the tag");
    }
    state_->omac.update(ciphertext);
}

void EaxStream::decrypt(std::string_view in, char* out) { state_->ctr->run(in, out); }

EaxTag EaxStream::tag() {
    if (state_->tagged) {
        fail("EAX: the tag was taken twice");
    }
    state_->tagged = true;
    return combine(state_->n, state_->h, state_->omac.finish());
}

bool EaxStream::verify(std::string_view stored) {
    const EaxTag computed = tag();
    return stored.size() == computed.size() && CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

}  // namespace qf
