#pragma once
// Decryption of every cell of a CSV text that decrypts under a private key.

#include <string>

namespace qf {

// The decrypt_csv command: `infilename` to `outfilename` (replaced atomically) under the key `skf`. Returns 0.
int decrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& skf);

}  // namespace qf
