#pragma once
// Single values encrypted with RSAES-PKCS1-v1_5 and carried as Base64 text.

#include <string>
#include <string_view>

namespace qf {

// Encrypts an ASCII text of at most k - 11 bytes under the PKCS#1 public key in `publickeyfilename`.
std::string encrypt_text(const std::string& publickeyfilename, std::string_view text);

// Decrypts an encrypted value with the PKCS#1 private key in `secretkeyfilename`.
std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text);

}  // namespace qf
