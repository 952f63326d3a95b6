#pragma once
// AES in EAX mode: CTR encryption authenticated by OMAC (CMAC) over the nonce, the header and the ciphertext.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::size_t k_eax_tag_bytes = 16;

using EaxTag = std::array<unsigned char, k_eax_tag_bytes>;

// Encrypts `plaintext` into `ciphertext`, which holds exactly as many bytes and may be the plaintext's own
// memory, and returns the tag. `key` of 16, 24 or 32 bytes selects AES-128, -192 or -256; other lengths fail.
EaxTag eax_encrypt(std::string_view key, std::string_view nonce, std::string_view header, std::string_view plaintext,
                   std::span<char> ciphertext);

// Checks `tag` against the nonce, the header and the ciphertext in constant time, and only when it matches
// decrypts the ciphertext. Gives nothing when the tag does not match; a bad key length fails.
std::optional<std::string> eax_decrypt(std::string_view key, std::string_view nonce, std::string_view header,
                                       std::string_view ciphertext, std::string_view tag);

}  // namespace qf
