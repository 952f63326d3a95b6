#pragma once
// Contexts for encrypting and decrypting many values on several threads: the key is shared read-only,
// and each thread owns one context, set up once.

#include "common/ossl.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Bytes of padding that RSAES-PKCS1-v1_5 adds: a value under a key of k bytes holds at most k - 11.
inline constexpr std::size_t k_pkcs1_overhead = 11;

// One thread's context for decrypting values under a private key that other threads may share.
class ValueDecryptContext {
public:
    // Sets up the context for `key`, which must outlive it. Throws nothing: a key the library cannot
    // decrypt with (none, or public only) gives a context that decrypts nothing, as decrypt_value does.
    explicit ValueDecryptContext(EVP_PKEY* key);

    // The same answer as decrypt_value(key, ciphertext). Throws nothing and leaves this thread's
    // OpenSSL error queue empty.
    std::optional<std::string> decrypt(std::string_view ciphertext);

private:
    PkeyCtxPtr ctx_;
    std::string modulus_;  // k bytes, big-endian; empty when the context cannot decrypt
};

// One thread's context for encrypting values (RSAES-PKCS1-v1_5) for a public key that other threads may share.
class ValueEncryptContext {
public:
    // Sets up the context for `key`, which must outlive it; `filename` names the key in diagnostics.
    // The key must have passed check_encryption_key, once, on the calling thread.
    ValueEncryptContext(EVP_PKEY* key, std::string filename);

    // The longest text, in bytes, a value under this key holds: k - 11.
    std::size_t longest_text() const;
    // The encrypted value of `text`'s bytes (at most longest_text()) as Base64, fresh padding each time
    // from this thread's own random generator.
    std::string encrypt(std::string_view text);
    // The same into `value` (replaced), reusing its memory.
    void encrypt(std::string_view text, std::string& value);

private:
    std::string filename_;
    PkeyCtxPtr ctx_;
    std::size_t k_ = 0;
    std::string ciphertext_;  // k bytes, reused from value to value
};

}  // namespace qf
