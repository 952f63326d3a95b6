#pragma once
// The RSA key pair and the texts of its two files.

#include "common/error.hpp"
#include "common/ossl.hpp"

#include <cstddef>
#include <string>

namespace qf {

enum class KeyPart { public_key, private_key };

// Reads a PKCS#1 PEM key file: only a block labelled RSA PUBLIC KEY (public_key) or
// RSA PRIVATE KEY (private_key) holding that PKCS#1 structure loads. Never asks for a passphrase.
PkeyPtr read_pkcs1_pem(const std::string& filename, KeyPart part);

// Reads an RSA key in any of these encodings, which it tells apart by itself: PKCS#1 RSAPublicKey
// and RSAPrivateKey, X.509 SubjectPublicKeyInfo, unencrypted PKCS#8 PrivateKeyInfo, each in PEM or
// DER. Yields a public or a full private key. Never asks for a passphrase: an encrypted key fails.
PkeyPtr read_rsa_key(const std::string& filename);

// The check every path that encrypts for `key` (read from `filename`) makes first: refuses a
// public exponent of 1, under which nothing is hidden, and an even one, under which nothing can be
// decrypted; warns through `warn`, and goes on, for a modulus below 2048 bits.
void check_encryption_key(const EVP_PKEY* key, const std::string& filename, const Warn& warn);

// k: the length of the key's modulus in bytes.
std::size_t modulus_bytes(const EVP_PKEY* key);

// The key's fingerprint: lowercase hex SHA-256 of its public half as PKCS#1 RSAPublicKey DER, the
// bytes that the body of its public.qfp encodes.
std::string public_key_fingerprint(EVP_PKEY* key);

// A fresh 4096-bit RSA key pair with the public exponent 65537; no file is touched.
PkeyPtr generate_rsa_key();

// A key pair's two PEM texts, as its files hold them; the private one is wiped when the pair goes.
struct PemPair {
    std::string public_pem;
    std::string private_pem;
    ~PemPair() { wipe(private_pem); }
};

// `key` as PKCS#1 PEM (64-character lines, LF): RSA PUBLIC KEY, and RSA PRIVATE KEY.
PemPair pkcs1_pem_pair(EVP_PKEY* key);

}  // namespace qf
