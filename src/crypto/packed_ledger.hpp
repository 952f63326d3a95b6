#pragma once
// The packed ledger <target>.qfk: an RSA-OAEP wrapped AES session key, an EAX nonce, tag and ciphertext.

#include "ledger/ledger_commands.hpp"

#include <string>
#include <vector>

namespace qf {

// Encrypts <project>.qfl into <project>.qfk for the key in `pkf`. Returns 0.
int pack_ledger(const std::string& project, const std::string& pkf);

// Decrypts <project>.qfk into <project>.qfl, validates it and, with no bad block, extracts
// <project>.csv. Returns the count of bad blocks; each one is added to `bad` when given.
int unpack_chain(const std::string& project, const std::string& skf, std::vector<BadBlock>* bad = nullptr);

}  // namespace qf
