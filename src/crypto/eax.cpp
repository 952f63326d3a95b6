#include "crypto/eax.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "crypto/ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>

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

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One CMAC context keyed for the three OMAC computations of one message.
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

    // OMAC^t(data) = CMAC(key, [t]_128 || data): the 16-byte block holding t sets the three computations apart.
    Block tweaked(unsigned char t, std::string_view data) {
        // Keyed afresh each time: a restart without the key does not reset CMAC on every OpenSSL 3 release.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cbc_name), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_init(ctx.get(), bytes_of(key), key.size(), params) != 1) {
            throw_openssl("CMAC setup");
        }
        Block prefix{};
        prefix[k_block_bytes - 1] = t;
        if (EVP_MAC_update(ctx.get(), prefix.data(), prefix.size()) != 1 ||
            EVP_MAC_update(ctx.get(), bytes_of(data), data.size()) != 1) {
            throw_openssl("CMAC");
        }
        Block out{};
        std::size_t out_len = 0;
        if (EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
            throw_openssl("CMAC");
        }
        return out;
    }

    std::string_view key;
    const char* cbc_name;
    MacPtr mac;
    MacCtxPtr ctx;
};

// CTR keystream over `in` into `out` (same length, possibly the same memory), the counter starting at `iv`
// and running over all 128 bits.
void run_ctr(const EVP_CIPHER* cipher, std::string_view key, const Block& iv, std::string_view in, char* out) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes_of(key), iv.data()) != 1) {
        throw_openssl("AES-CTR setup");
    }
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
    int tail = 0;
    unsigned char unused[k_block_bytes];
    if (EVP_EncryptFinal_ex(ctx.get(), unused, &tail) != 1 || tail != 0) {
        throw_openssl("AES-CTR encryption");
    }
}

EaxTag combine(const Block& n, const Block& h, const Block& c) {
    EaxTag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        tag[i] = static_cast<unsigned char>(n[i] ^ h[i] ^ c[i]);
    }
    return tag;
}

}  // namespace

EaxTag eax_encrypt(std::string_view key, std::string_view nonce, std::string_view header, std::string_view plaintext,
                   std::span<char> ciphertext) {
    if (ciphertext.size() != plaintext.size()) {
        fail("EAX encryption needs an output as long as its input");
    }
    const AesChoice aes = choose_aes(key.size());
    Omac omac(key, aes.cbc_name);
    const Block n = omac.tweaked(0, nonce);
    const Block h = omac.tweaked(1, header);
    run_ctr(aes.ctr, key, n, plaintext, ciphertext.data());
    const Block c = omac.tweaked(2, std::string_view(ciphertext.data(), ciphertext.size()));
    return combine(n, h, c);
}

std::optional<std::string> eax_decrypt(std::string_view key, std::string_view nonce, std::string_view header,
                                       std::string_view ciphertext, std::string_view tag) {
    const AesChoice aes = choose_aes(key.size());
    if (tag.size() != k_eax_tag_bytes) {
        return std::nullopt;
    }
    Omac omac(key, aes.cbc_name);
    const Block n = omac.tweaked(0, nonce);
    const Block h = omac.tweaked(1, header);
    const Block c = omac.tweaked(2, ciphertext);
    const EaxTag expected = combine(n, h, c);
    // The tag covers the ciphertext, so it is checked before a single byte is decrypted.
    if (CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    std::string plaintext;
    resize_large(plaintext, ciphertext.size());
    run_ctr(aes.ctr, key, n, ciphertext, plaintext.data());
    return plaintext;
}

}  // namespace qf
