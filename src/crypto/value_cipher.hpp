#pragma once
// Single values encrypted with RSAES-PKCS1-v1_5 and carried as Base64 text.

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Encrypts an ASCII text of at most k - 11 bytes under the PKCS#1 public key in `publickeyfilename`.
std::string encrypt_text(const std::string& publickeyfilename, std::string_view text);

// Decrypts an encrypted value with the PKCS#1 private key in `secretkeyfilename`.
std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text);

// Trims white space from an encrypted value and decodes its lenient Base64; nullopt when it does not decode.
std::optional<std::string> decode_value(std::string_view hashed_text);

// Decrypts a ciphertext with the private `key`; nullopt on any failure.
std::optional<std::string> decrypt_value(EVP_PKEY* key, std::string_view ciphertext);

}  // namespace qf
