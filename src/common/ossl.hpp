#pragma once
// Ownership of OpenSSL handles and conversion of OpenSSL failures into the tool's diagnostics.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

namespace qf {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)>;

// Key and message bytes as the OpenSSL calls take them.
inline const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Throws "<step> failed: <OpenSSL's reasons>" and empties OpenSSL's error queue.
[[noreturn]] void throw_openssl(std::string_view step);

// Passphrase callbacks of the key decoders and of the PEM readers: both refuse, so an encrypted
// key fails at once and nothing prompts on a terminal; the first also sets the bool at `asked`.
int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void* asked);
int refuse_passphrase(char*, int, int, void*);

// Empties OpenSSL's error queue, so that stale errors never reach a later diagnostic.
void clear_openssl_errors();

// Overwrites every byte `s` holds, its spare capacity included, then empties it.
void wipe(std::string& s);

// Wipes the string it guards when the scope ends, however it ends.
struct WipeOnExit {
    std::string& guarded;
    ~WipeOnExit() { wipe(guarded); }
};

}  // namespace qf
