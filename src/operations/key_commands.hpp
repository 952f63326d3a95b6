#pragma once
// The key and value commands: makekeys, encrypt, decrypt.

#include <string>
#include <string_view>

namespace qf {

// Writes a fresh 4096-bit pair to public.qfp and secret.qfs (0600) in the current directory. Returns 0.
int make_keys();

// Encrypts an ASCII text of at most k - 11 bytes under the PKCS#1 public key in `publickeyfilename`.
std::string encrypt_text(const std::string& publickeyfilename, std::string_view text);

// Decrypts an encrypted value with the PKCS#1 private key in `secretkeyfilename`. Every fault of the
// value gives one and the same message.
std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text);

}  // namespace qf
