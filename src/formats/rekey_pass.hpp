#pragma once
// Moving a snapshot's encrypted values from one key pair to another.

#include "common/ossl.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qf {

// `snapshot` with every value for the old key (canonical Base64 of exactly its k bytes, as update
// stores values) decrypted under `old_private` and encrypted again for `new_key`; every other byte
// stays as it is. `cells` counts the values moved. Fails, naming the record and column, at a
// value the old key cannot open; `description` names the snapshot. The RSA operations run on
// work.threads threads; the result, and the first failure, are the same for any number.
std::string rekey_snapshot(std::string_view snapshot, EVP_PKEY* old_private, ValueEncryptor& new_key,
                           const std::string& description, std::size_t& cells, const CellWork& work = {});

}  // namespace qf
