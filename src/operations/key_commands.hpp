#pragma once
// The key and value commands: makekeys, signkeys, encrypt, decrypt.

#include "crypto/keys.hpp"

#include <string>
#include <string_view>

namespace qf {

// Fails when public.qfp or secret.qfs exists, unless `force`.
void refuse_replacing_rsa_keys(bool force);

// Writes a fresh 4096-bit pair to public.qfp and secret.qfs (0600) in the current directory, refusing
// as refuse_replacing_rsa_keys does.
void make_keys(bool force);

// Writes `pair` to public.qfp and, owner-only from its first byte, secret.qfs in the current directory.
// Both files are complete before either replaces its predecessor, so a failure leaves the old pair.
void write_rsa_key_files(const PemPair& pair);

// signkeys: writes a fresh pair to signing.qfp (0644 whatever the umask) and signing.qfs (0600) in
// the current directory in the same way, refusing to replace either file unless `force`; returns
// whether either was there.
bool make_signing_key_pair(bool force);

// Encrypts an ASCII text of at most k - 11 bytes under the PKCS#1 public key in `publickeyfilename`.
// A weak key's warning goes to `warn`.
std::string encrypt_text(const std::string& publickeyfilename, std::string_view text, const Warn& warn);

// Decrypts an encrypted value with the PKCS#1 private key in `secretkeyfilename`. Every fault of the
// value gives one and the same message.
std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text);

}  // namespace qf
