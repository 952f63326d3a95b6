#pragma once
// The Ed25519 key pair that signs checkpoints, kept apart from the RSA pair that decrypts cells:
// signing.qfp (PEM SubjectPublicKeyInfo) and signing.qfs (PEM PKCS#8, owner-only).

#include "common/ossl.hpp"
#include "crypto/keys.hpp"

#include <string>
#include <string_view>

namespace qf {

inline constexpr std::size_t k_ed25519_public_bytes = 32;
inline constexpr std::size_t k_ed25519_signature_bytes = 64;

// Reads an Ed25519 public key from a PEM SubjectPublicKeyInfo file; any other key type fails.
PkeyPtr read_signing_public_key(const std::string& filename);

// Reads an unencrypted Ed25519 private key from a PEM file; never asks for a passphrase.
PkeyPtr read_signing_private_key(const std::string& filename);

// The 32-byte public key of an Ed25519 key, private or public.
std::string ed25519_public_bytes(EVP_PKEY* key);

// The 64-byte Ed25519 signature of `message`.
std::string ed25519_sign(EVP_PKEY* private_key, std::string_view message);

// Whether `signature` is a valid Ed25519 signature of `message` under `public_key`.
bool ed25519_verify(EVP_PKEY* public_key, std::string_view message, std::string_view signature);

// Keys from their raw encodings (RFC 8032): a 32-byte seed, or a 32-byte public key.
PkeyPtr ed25519_from_seed(std::string_view seed);
PkeyPtr ed25519_from_public_bytes(std::string_view public_bytes);

// A fresh pair as the texts of signing.qfp and signing.qfs; no file is touched.
PemPair generate_signing_key_pair();

}  // namespace qf
