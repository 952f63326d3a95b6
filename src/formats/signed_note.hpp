#pragma once
// Signed notes: a text ending in a newline, a blank line, then one or more signature lines
// "— <key name> <base64(key id || signature)>", with Ed25519 signatures and key ids.

#include "common/ossl.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A note longer than this, or with more signatures, is refused unread.
inline constexpr std::size_t k_max_note_bytes = 64 * 1024;
inline constexpr std::size_t k_max_note_signatures = 100;

struct NoteSignature {
    std::string key_name;
    std::uint32_t key_id = 0;
    std::string signature;  // the bytes after the key id
};

struct SignedNote {
    std::string text;  // with its final newline
    std::vector<NoteSignature> signatures;
};

// Parses a signed note; on a malformed one returns nullopt and says why in `fault`.
std::optional<SignedNote> parse_signed_note(std::string_view bytes, std::string& fault);

// The note's bytes: the text, a blank line, one line per signature.
std::string format_signed_note(const SignedNote& note);

// Non-empty, and no Unicode space and no plus sign.
bool is_valid_key_name(std::string_view name);

// The first four bytes, big-endian, of SHA-256(name || 0x0A || 0x01 || 32-byte public key).
std::uint32_t ed25519_key_id(std::string_view key_name, std::string_view public_bytes);

// Signs `text` (which must end in a newline and be a valid note text) with an Ed25519 key named `key_name`.
SignedNote sign_note(std::string text, std::string_view key_name, EVP_PKEY* private_key);

enum class NoteVerdict { verified, unknown_key, bad_signature };

// Checks the note against one trusted Ed25519 key: the first signature with its name and key id
// decides; none is an unknown key.
NoteVerdict verify_note(const SignedNote& note, std::string_view key_name, EVP_PKEY* public_key);

}  // namespace qf
