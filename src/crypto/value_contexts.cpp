/*
 * Runs RSA PKCS#1 v1.5 on many values with a context that is set up once and reused. The
 * decrypting side reports every failure as nullopt: its constructor stores the modulus only after
 * all setup steps succeed, and an empty modulus makes each later call give up at once. The
 * encrypting side throws instead, and keeps a ciphertext buffer between values. Both change their
 * own state as they work, so one context must not be used by two threads at a time.
 */
#include "crypto/value_contexts.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <utility>

namespace qf {
namespace {

// A value made for another key must fail, so the library's "implicit rejection" (a random message in
// place of a padding error) is turned off where the library has it.
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
constexpr const char* k_implicit_rejection = OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION;
#else
// The name is looked up in the running library, so spelling it out also works where only the
// headers lack the macro.
constexpr const char* k_implicit_rejection = "implicit-rejection";
#endif

// Returns true when the library has no such setting, as there is nothing to turn off. False means
// the setting exists but could not be changed, and the context is then left unable to decrypt.
bool turn_off_implicit_rejection(EVP_PKEY_CTX* ctx) {
    const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
    if (settable == nullptr || OSSL_PARAM_locate_const(settable, k_implicit_rejection) == nullptr) {
        return true;
    }
    // The parameter array holds this variable's address, so it must live until the parameters are
    // set.
    unsigned int off = 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(k_implicit_rejection, &off),
        OSSL_PARAM_construct_end(),
    };
    return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

// The key's modulus as k big-endian bytes, or "" when it cannot be read.
std::string modulus_of(EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        return "";
    }
    const BignumPtr modulus(raw, &BN_free);
    std::string n(modulus_bytes(key), '\0');
    if (n.empty() ||
        BN_bn2binpad(modulus.get(), reinterpret_cast<unsigned char*>(n.data()), static_cast<int>(n.size())) < 0) {
        return "";
    }
    return n;
}

}  // namespace

ValueDecryptContext::ValueDecryptContext(EVP_PKEY* key) : ctx_(nullptr, &EVP_PKEY_CTX_free) {
    if (key != nullptr) {
        ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        // The order matters: padding and the rejection setting belong to a decrypt operation, so
        // they are accepted only after the init call.
        if (ctx_ && EVP_PKEY_decrypt_init(ctx_.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) == 1 && turn_off_implicit_rejection(ctx_.get())) {
            modulus_ = modulus_of(key);
        }
    }
    clear_openssl_errors();
}

std::optional<std::string> ValueDecryptContext::decrypt(std::string_view ciphertext) {
    const std::size_t k = modulus_.size();
    // Equal lengths, big-endian: byte order is numeric order.
    if (k == 0 || ciphertext.size() != k || std::memcmp(ciphertext.data(), modulus_.data(), k) >= 0) {
        return std::nullopt;
    }
    // A full k bytes of room, though a message is at most k - 11: the library may ask for space as
    // large as the modulus.
    std::string text(k, '\0');
    std::size_t length = text.size();
    const int done = EVP_PKEY_decrypt(ctx_.get(), reinterpret_cast<unsigned char*>(text.data()), &length,
                                      bytes_of(ciphertext), ciphertext.size());
    clear_openssl_errors();
    if (done != 1 || length > k) {
        wipe(text);
        return std::nullopt;
    }
    // Wiped before the resize, which only shortens the string and would leave whatever lies past
    // the message in memory.
    OPENSSL_cleanse(text.data() + length, k - length);
    text.resize(length);
    // Correct padding can turn up by chance in a foreign value, so bytes that are not UTF-8 are
    // refused as well.
    if (!is_valid_utf8(text)) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

ValueEncryptContext::ValueEncryptContext(EVP_PKEY* key, std::string filename)
    : filename_(std::move(filename)), ctx_(nullptr, &EVP_PKEY_CTX_free), k_(modulus_bytes(key)) {
    ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx_ || EVP_PKEY_encrypt_init(ctx_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) != 1) {
        throw_openssl("RSA encryption");
    }
}

// The test keeps the unsigned subtraction from wrapping for a tiny modulus; k = 256 gives 245.
std::size_t ValueEncryptContext::longest_text() const { return k_ < k_pkcs1_overhead ? 0 : k_ - k_pkcs1_overhead; }

std::string ValueEncryptContext::encrypt(std::string_view text) {
    std::string value;
    encrypt(text, value);
    return value;
}

void ValueEncryptContext::encrypt(std::string_view text, std::string& value) {
    if (text.size() > longest_text()) {
        fail("cannot encrypt the text: it is " + std::to_string(text.size()) +
             " characters long, and a value under public key '" + filename_ + "' holds at most " +
             std::to_string(longest_text()));
    }
    // After the first value the buffer already has this size, so nothing is allocated.
    ciphertext_.resize(k_);
    std::size_t length = ciphertext_.size();
    if (EVP_PKEY_encrypt(ctx_.get(), reinterpret_cast<unsigned char*>(ciphertext_.data()), &length, bytes_of(text),
                         text.size()) != 1) {
        throw_openssl("RSA encryption");
    }
    // Values are recognised by decoding to exactly k bytes, so a ciphertext of another length
    // could not be read back.
    if (length != k_) {
        fail("RSA encryption failed: the ciphertext is not as long as the modulus");
    }
    // `value` is written only here, so the failures above leave it as it was.
    encode_base64(ciphertext_, value);
}

}  // namespace qf
