/*
 * Combines AES-CTR with three CMAC computations over one message, told apart by a leading block
 * holding 0, 1 or 2. The constructor finishes the MACs of the nonce and the header, starts the
 * counter from the nonce's MAC and leaves the ciphertext's MAC open. Pieces then pass through the
 * counter stream, that MAC or both, and the tag is the XOR of the three results. Opening takes two
 * passes over the ciphertext: authenticating does not move the counter, so decryption afterwards
 * still starts at the first byte.
 */
#include "crypto/eax.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace qf {
namespace {

using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

constexpr std::size_t k_block_bytes = 16;
// EVP_EncryptUpdate takes an int length, so long payloads go through in pieces.
constexpr std::size_t k_ctr_chunk = std::size_t{1} << 30;

using Block = std::array<unsigned char, k_block_bytes>;

struct AesChoice {
    const EVP_CIPHER* ctr;
    const char* cbc_name;  // CMAC runs over the CBC form of the same cipher
};

AesChoice choose_aes(std::size_t key_bytes) {
    switch (key_bytes) {
    case 16:
        return {EVP_aes_128_ctr(), "AES-128-CBC"};
    case 24:
        return {EVP_aes_192_ctr(), "AES-192-CBC"};
    case 32:
        return {EVP_aes_256_ctr(), "AES-256-CBC"};
    default:
        fail("an AES key must be 16, 24 or 32 bytes long, not " + std::to_string(key_bytes));
    }
}


// OMAC^t(data) = CMAC(key, [t]_128 || data): the 16-byte block holding t sets the three
// computations of one message apart. Data may come in pieces between begin() and finish().
struct Omac {
    Omac(std::string_view key_, const char* cbc_name_)
        : key(key_), cbc_name(cbc_name_), mac(nullptr, EVP_MAC_free), ctx(nullptr, EVP_MAC_CTX_free) {
        mac.reset(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
        if (!mac) {
            throw_openssl("CMAC setup");
        }
        ctx.reset(EVP_MAC_CTX_new(mac.get()));
        if (!ctx) {
            throw_openssl("CMAC setup");
        }
    }

    // Starting again drops a computation that is still open, so finish() must come before the next
    // begin().
    void begin(unsigned char t) {
        // Keyed afresh each time: a restart without the key does not reset CMAC on every OpenSSL 3 release.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cbc_name), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_init(ctx.get(), bytes_of(key), key.size(), params) != 1) {
            throw_openssl("CMAC setup");
        }
        Block prefix{};
        // The number sits in the last byte, big-endian: t = 2 gives fifteen zero bytes and then
        // 0x02.
        prefix[k_block_bytes - 1] = t;
        update(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
    }

    void update(std::string_view data) {
        if (EVP_MAC_update(ctx.get(), bytes_of(data), data.size()) != 1) {
            throw_openssl("CMAC");
        }
    }

    Block finish() {
        Block out{};
        std::size_t out_len = 0;
        if (EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
            throw_openssl("CMAC");
        }
        return out;
    }

    Block tweaked(unsigned char t, std::string_view data) {
        begin(t);
        update(data);
        return finish();
    }

    std::string_view key;
    const char* cbc_name;
    MacPtr mac;
    MacCtxPtr ctx;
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
            // A payload of 2.5 GiB goes through as 2^30, 2^30 and 2^29 bytes. The context keeps
            // its place in the key stream between calls, so where the cuts fall does not change
            // the output.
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
    State(std::string_view key, const AesChoice& aes) : omac(key, aes.cbc_name), n{}, h{} {}

    Omac omac;
    Block n;
    Block h;
    // Empty until the nonce's MAC is known, since that is the initial counter block.
    std::optional<Ctr> ctr;
    bool tagged = false;
};

EaxStream::EaxStream(std::string_view key, std::string_view nonce, std::string_view header) {
    const AesChoice aes = choose_aes(key.size());
    state_ = std::make_unique<State>(key, aes);
    state_->n = state_->omac.tweaked(0, nonce);
    state_->h = state_->omac.tweaked(1, header);
    state_->ctr.emplace(aes.ctr, key, state_->n);
    // One MAC context serves all three computations, so this one can open only after the other two
    // are finished. It stays open for the pieces to come.
    state_->omac.begin(2);
}

EaxStream::~EaxStream() = default;

void EaxStream::encrypt(std::string_view in, char* out) {
    // The MAC covers ciphertext, so the cipher must run first. The result is then read back from
    // `out`, which also works when `in` was the same memory.
    state_->ctr->run(in, out);
    authenticate(std::string_view(out, in.size()));
}

void EaxStream::authenticate(std::string_view ciphertext) {
    if (state_->tagged) {
        fail("EAX: a piece of ciphertext came after the tag");
    }
    state_->omac.update(ciphertext);
}

// CTR XORs a key stream into the data, so the same operation undoes it. The counter is shared with
// encrypt(), so use a stream for one direction only and pass the pieces in order from the start.
void EaxStream::decrypt(std::string_view in, char* out) { state_->ctr->run(in, out); }

EaxTag EaxStream::tag() {
    if (state_->tagged) {
        fail("EAX: the tag was taken twice");
    }
    // Set before the MAC is finished, so later pieces and a second tag are refused even if
    // finish() throws.
    state_->tagged = true;
    return combine(state_->n, state_->h, state_->omac.finish());
}

bool EaxStream::verify(std::string_view stored) {
    const EaxTag computed = tag();
    // The length is compared first because CRYPTO_memcmp reads 16 bytes from both sides. A
    // `stored` of another length gives false, yet the tag has been taken all the same.
    return stored.size() == computed.size() && CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

}  // namespace qf
