/*
 * Recognises, decodes and encrypts single values under an RSA key of k modulus bytes. Reading a
 * cell trims white space and decodes lenient Base64; decryption then goes through a context made
 * for that one call. The encryptor loads its key once and keeps the modulus, so cells can be told
 * apart by length alone or, more strictly, by canonical form and numeric range. The key's fitness
 * is checked once, before the first encryption, so merely recognising cells never triggers the
 * check.
 */
#include "crypto/value_cipher.hpp"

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

// Length of the white space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 || (b0 >= 0x1C && b0 <= 0x1F)) {
        return 1;
    }
    // In UTF-8, U+0085 and U+00A0 are C2 85 and C2 A0; C2 followed by anything else is not white
    // space.
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                          // U+1680
                           (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||             // U+2000..200A
                           (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||  // U+2028, 2029, 202F
                           (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                          // U+205F
                           (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                            // U+3000
        return space ? 3 : 0;
    }
    return 0;
}

// Length of the white space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    // A suffix counts only if one white space character fills it entirely. For text ending in C2
    // A0, length 1 sees a lone A0 and finds nothing, then length 2 matches.
    for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
        if (leading_space(s.substr(s.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (const std::size_t n = leading_space(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = trailing_space(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::string> decode_value(std::string_view hashed_text) {
    return decode_base64_lenient(trim_unicode_space(hashed_text));
}

std::optional<std::string> decrypt_value(EVP_PKEY* key, std::string_view ciphertext) {
    // Sets up a context for each call; a caller with many values saves that by keeping its own
    // ValueDecryptContext.
    return ValueDecryptContext(key).decrypt(ciphertext);
}

// Members are initialised in the order they are declared: `key_` must come before `k_` and
// `context_`, which are both made from it.
ValueEncryptor::ValueEncryptor(const std::string& publickeyfilename, Warn warn)
    : filename_(publickeyfilename),
      warn_(std::move(warn)),
      key_(read_pkcs1_pem(publickeyfilename, KeyPart::public_key)),
      k_(qf::modulus_bytes(key_.get())),
      context_(key_.get(), filename_) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        throw_openssl("reading the RSA modulus");
    }
    const BignumPtr n(raw, &BN_free);
    modulus_.assign(k_, '\0');
    // Pads with leading zeros to exactly k bytes, which the byte comparison in is_stored_value
    // relies on.
    if (BN_bn2binpad(n.get(), reinterpret_cast<unsigned char*>(modulus_.data()), static_cast<int>(k_)) < 0) {
        throw_openssl("reading the RSA modulus");
    }
}

bool ValueEncryptor::is_value(std::string_view cell) const {
    // Base64 carries at most three bytes in four characters: a shorter cell is not even decoded.
    if (cell.size() * 3 < k_ * 4) {
        // For k = 256, 341 characters give 1023 < 1024 and stop here, while 342 give 1026 and are
        // decoded.
        return false;
    }
    const std::optional<std::string> bytes = decode_value(cell);
    return bytes && bytes->size() == k_;
}

bool ValueEncryptor::is_stored_value(std::string_view cell) const {
    // Only the one length canonical Base64 of k bytes has is looked at further.
    if (cell.size() != (k_ + 2) / 3 * 4) {
        // For k = 256 that length is 258 / 3 * 4 = 344 characters.
        return false;
    }
    const std::optional<std::string> bytes = decode_base64_canonical(cell);
    // Equal lengths, big-endian: byte order is numeric order.
    return bytes && bytes->size() == k_ && std::memcmp(bytes->data(), modulus_.data(), k_) < 0;
}

void ValueEncryptor::check_key() {
    if (!key_checked_) {
        check_encryption_key(key_.get(), filename_, warn_);
        // Set only once the check has returned, so a key that failed it is checked again on the
        // next call.
        key_checked_ = true;
    }
}

std::string ValueEncryptor::encrypt(std::string_view text) {
    // Tested before the key, so a text that is too long fails without the key's warning being
    // given.
    if (text.size() > longest_text()) {
        fail("cannot encrypt the text: it is " + std::to_string(text.size()) +
             " characters long, and a value under public key '" + filename_ + "' holds at most " +
             std::to_string(longest_text()));
    }
    check_key();
    return context_.encrypt(text);
}

}  // namespace qf
