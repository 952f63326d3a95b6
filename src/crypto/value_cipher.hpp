#pragma once
// Single values encrypted with RSAES-PKCS1-v1_5 and carried as Base64 text.

#include "common/ossl.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Bytes of padding that RSAES-PKCS1-v1_5 adds: a message holds at most k - 11 bytes.
inline constexpr std::size_t k_pkcs1_overhead = 11;

// Encrypts an ASCII text of at most k - 11 bytes under the PKCS#1 public key in `publickeyfilename`.
std::string encrypt_text(const std::string& publickeyfilename, std::string_view text);

// Decrypts an encrypted value with the PKCS#1 private key in `secretkeyfilename`.
std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text);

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
