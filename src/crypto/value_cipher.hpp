#pragma once
// Single values encrypted with RSAES-PKCS1-v1_5 and carried as Base64 text.

#include "common/error.hpp"
#include "common/ossl.hpp"
#include "crypto/value_contexts.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// The smallest modulus, in bytes, of a key whose values a table's columns are recognised by (512 bits).
inline constexpr std::size_t k_min_value_key_bytes = 64;
// The largest modulus, in bytes, the library takes for an RSA operation (16384 bits).
inline constexpr std::size_t k_max_value_key_bytes = 2048;

// A PKCS#1 public key loaded once, for encrypting many values: the cells of a CSV text.
class ValueEncryptor {
public:
    // Loads the key; fails when the file is not a PKCS#1 public key. The key's warning, if any,
    // goes to `warn` at the first value encrypted.
    ValueEncryptor(const std::string& publickeyfilename, Warn warn);

    // k, the length of the key's modulus in bytes.
    std::size_t modulus_bytes() const { return k_; }
    // The longest text, in bytes, a value under this key holds: k - 11.
    std::size_t longest_text() const { return k_ < k_pkcs1_overhead ? 0 : k_ - k_pkcs1_overhead; }
    // Whether `cell` is an encrypted value for a key of this size: its Base64 reading, as
    // decode_value does it, is exactly k bytes.
    bool is_value(std::string_view cell) const;
    // Whether `cell` is a value for this key as update counts one: canonical Base64 (as
    // encode_base64 writes it) of exactly k bytes whose number is below the modulus.
    bool is_stored_value(std::string_view cell) const;
    // The encrypted value of `text`'s bytes (UTF-8, at most longest_text()), fresh padding each time.
    std::string encrypt(std::string_view text);

    const std::string& filename() const { return filename_; }
    // The key, for contexts that encrypt on other threads; check_key() must have passed.
    EVP_PKEY* key() const { return key_.get(); }
    // Fails when the key is unfit to encrypt with (check_encryption_key); checks only once.
    void check_key();

private:
    std::string filename_;
    Warn warn_;
    PkeyPtr key_;
    std::size_t k_ = 0;
    ValueEncryptContext context_;  // set up once for every value
    std::string modulus_;          // k bytes, big-endian
    bool key_checked_ = false;     // the key was found fit to encrypt with, at the first value
};


// The ciphertext bytes of an encrypted value: white space trimmed from both ends, then lenient
// Base64. nullopt when that fails. Touches no key and throws nothing.
std::optional<std::string> decode_value(std::string_view hashed_text);

// The plain text of a ciphertext under a private key: nullopt unless the ciphertext is exactly k
// bytes, below the modulus, properly padded, and its message well-formed UTF-8. Throws nothing
// and leaves OpenSSL's error queue empty, so it can run once per cell of a large file.
std::optional<std::string> decrypt_value(EVP_PKEY* key, std::string_view ciphertext);

// `text` without the Unicode white space at either end (tab, LF, VT, FF, CR, space, U+001C to
// U+001F, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qf
