#pragma once
// The packed ledger <target>.qfk: an RSA-OAEP wrapped AES session key, an EAX nonce, tag and ciphertext.

#include "operations/ledger_commands.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Layout of <target>.qfk: enc_session_key (k bytes), nonce, tag, ciphertext (to the end of the file).
inline constexpr std::size_t k_session_key_bytes = 32;
inline constexpr std::size_t k_pack_nonce_bytes = 16;
// RSA-OAEP with SHA-1 carries at most k - 42 bytes, so the session key needs k of at least 74.
inline constexpr std::size_t k_oaep_sha1_overhead = 42;
inline constexpr std::size_t k_min_wrapping_modulus_bytes = k_session_key_bytes + k_oaep_sha1_overhead;

// Encrypts <project>.qfl into <project>.qfk for the key in `pkf`. Returns 0.
int pack_ledger(const std::string& project, const std::string& pkf);

// Decrypts <project>.qfk into <project>.qfl, validates it and, with no bad block, extracts
// <project>.csv. Returns the count of bad blocks; each one is added to `bad` when given.
int unpack_chain(const std::string& project, const std::string& skf, std::vector<BadBlock>* bad = nullptr);

}  // namespace qf
