/*
 * Creates RSA and signing key pairs as files under fixed names, and encrypts or decrypts single
 * values with key files the caller names. Both pair makers refuse to replace existing files unless
 * forced, then generate the whole pair in memory, and only then write it. The value functions
 * share no state with them: each reads its key anew from the given path.
 */
#include "operations/key_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/ossl.hpp"
#include "crypto/keys.hpp"
#include "crypto/signing.hpp"
#include "crypto/value_cipher.hpp"

#include <optional>
#include <sys/stat.h>

namespace qf {

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failed lstat
// for whatever reason reads as absent.
bool file_exists(const char* path) {
    struct stat st{};
    return lstat(path, &st) == 0;
}

// Fails when either file of a pair exists, unless `force`.
void refuse_replacing(const char* public_file, const char* private_file, bool force, std::string_view lost) {
    // The private file is looked at first, so it is the one named when both exist.
    for (const char* file : {private_file, public_file}) {
        if (!force && file_exists(file)) {
            fail("cannot write a new key pair: '" + std::string(file) + "' exists, and " + std::string(lost) +
                 " (give --force to replace the pair)");
        }
    }
}

}  // namespace

void refuse_replacing_rsa_keys(bool force) {
    refuse_replacing(k_public_key_file, k_private_key_file, force,
                     "every value encrypted for its pair could no longer be decrypted");
}

void make_keys(bool force) {
    refuse_replacing_rsa_keys(force);
    // The key exists in full before any file is opened.
    const PkeyPtr key = generate_rsa_key();
    write_rsa_key_files(pkcs1_pem_pair(key.get()));
}

void write_rsa_key_files(const PemPair& pair) {
    write_key_pair_files(k_public_key_file, pair.public_pem, "public key", k_private_key_file, pair.private_pem,
                         "private key");
}

bool make_signing_key_pair(bool force) {
    refuse_replacing(k_signing_public_key_file, k_signing_private_key_file, force,
                     "every checkpoint signed with its pair would no longer verify");
    const PemPair pair = generate_signing_key_pair();
    // Asked before the write, because afterwards both files exist and the answer would be lost.
    const bool replacing = file_exists(k_signing_public_key_file) || file_exists(k_signing_private_key_file);
    write_key_pair_files(k_signing_public_key_file, pair.public_pem, "signing public key", k_signing_private_key_file,
                         pair.private_pem, "signing private key", FileAccess::published);
    return replacing;
}

std::string encrypt_text(const std::string& publickeyfilename, std::string_view text, const Warn& warn) {
    for (const char c : text) {
        // Plain char may be signed: byte 0xC3 would then be -61 and pass as below 0x80 without the
        // cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            fail("cannot encrypt the text: it holds a character outside ASCII");
        }
    }
    ValueEncryptor key(publickeyfilename, warn);
    return key.encrypt(text);
}

std::string decrypt_text(const std::string& secretkeyfilename, std::string_view hashed_text) {
    // Every fault of the value gives the same message: telling bad padding from a plain text that
    // is not UTF-8 (or any fault from another) would make whoever sees it a padding oracle.
    const auto refuse = [&] {
        fail("cannot decrypt the value: it is not a value encrypted for private key '" + secretkeyfilename +
             "', or it is damaged");
    };
    const std::optional<std::string> ciphertext = decode_value(hashed_text);
    // The dereferences of the optionals below rely on refuse throwing, not returning. A value that
    // does not decode is refused before the private key is read.
    if (!ciphertext) {
        refuse();
    }
    const PkeyPtr key = read_pkcs1_pem(secretkeyfilename, KeyPart::private_key);
    std::optional<std::string> text = decrypt_value(key.get(), *ciphertext);
    if (!text) {
        refuse();
    }
    // The move is needed to avoid a copy, since *text is not itself a local variable.
    return std::move(*text);
}

}  // namespace qf
