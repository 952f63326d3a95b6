/*
 * Loads, checks, creates and serialises RSA keys on top of OpenSSL. read_pkcs1_pem is the strict
 * loader: it cuts one labelled block out of the PEM text, decodes the Base64, checks the DER
 * outline and only then lets OpenSSL parse it. read_rsa_key is the lenient one and hands the raw
 * file bytes to OpenSSL's decoders, which work out the format. In the other direction,
 * pkcs1_pem_pair turns a key into DER and then into PEM lines. Decoding empties OpenSSL's error
 * queue, so a later failure report does not pick up leftovers from a rejected attempt.
 */
#include "crypto/keys.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "crypto/base64.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace qf {
namespace {

// The failure message in generate_rsa_key spells out 4096, so change both together.
constexpr int k_key_bits = 4096;
// Below this, encrypting for a key earns a warning.
constexpr int k_min_safe_modulus_bits = 2048;
constexpr unsigned int k_public_exponent = 65537;
constexpr std::size_t k_pem_line = 64;
constexpr std::string_view k_public_label = "RSA PUBLIC KEY";
constexpr std::string_view k_private_label = "RSA PRIVATE KEY";

// Integers in a PKCS#1 RSAPublicKey (n, e) and a two-prime RSAPrivateKey (version, n, e, d, p, q,
// d mod (p-1), d mod (q-1), q^-1 mod p).
constexpr int k_public_integers = 2;
constexpr int k_private_integers = 9;

// Both loaders report through this, but they notice encryption differently: pem_block_body from
// the label or header lines, read_rsa_key from the decoder asking for a passphrase.
std::string encrypted_key_message(std::string_view role, const std::string& filename) {
    return "cannot load " + std::string(role) + " '" + filename +
           "': the key is protected by a passphrase; quillfen reads only unencrypted keys";
}

// The lines of a PEM text, each without its line end and trailing blanks.
std::vector<std::string_view> pem_lines(std::string_view text) {
    // The views point into the caller's text, which must stay alive and unchanged while they are
    // used.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Trimming lets a file with CRLF line ends match the exact comparisons against labels and
        // the end line.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The label of a PEM begin line, if the line is one.
std::optional<std::string_view> begin_label(std::string_view line) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    // The size test keeps the length passed to substr from going below zero; the shortest line
    // accepted, of 11 + 5 characters, gives an empty label.
    if (!line.starts_with(begin) || !line.ends_with(dashes) || line.size() < begin.size() + dashes.size()) {
        return std::nullopt;
    }
    return line.substr(begin.size(), line.size() - begin.size() - dashes.size());
}

// A label fit to quote in a diagnostic: short printable ASCII only.
bool quotable(std::string_view label) {
    if (label.empty() || label.size() > 40) {
        return false;
    }
    for (const char c : label) {
        if (c < ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// The DER bytes of the first PEM block labelled `label`; fails with a diagnostic naming the file.
std::string pem_block_body(std::string_view text, std::string_view label, std::string_view role,
                           const std::string& filename) {
    const std::string where = "cannot load " + std::string(role) + " '" + filename + "': ";
    const auto lines = pem_lines(text);
    std::size_t i = 0;
    std::optional<std::string_view> other_label;
    for (; i < lines.size(); ++i) {
        const auto found = begin_label(lines[i]);
        if (found && *found == label) {
            break;
        }
        if (found && !other_label) {
            other_label = *found;
        }
    }
    if (i == lines.size()) {
        // An encrypted PKCS#8 key has its own label, so it can be recognised here without looking
        // inside the block.
        if (other_label && *other_label == "ENCRYPTED PRIVATE KEY" && label == k_private_label) {
            fail(encrypted_key_message(role, filename));
        }
        std::string message = where + "no " + std::string(label) + " block";
        if (other_label && quotable(*other_label)) {
            message += " (the file holds a block labelled " + std::string(*other_label) + ")";
        }
        fail(message);
    }
    const std::string end_line = "-----END " + std::string(label) + "-----";
    std::string body;
    WipeOnExit wipe_body{body};
    bool has_header = false;
    bool encrypted = false;
    for (++i; i < lines.size() && lines[i] != end_line; ++i) {
        const std::string_view line = lines[i];
        // A dashed line other than the expected end line means that another block starts or that
        // this one is closed under a different label.
        if (line.starts_with("-----")) {
            fail(where + "the " + std::string(label) + " block has no end line");
        }
        // Base64 has no colon, so one marks a header line. Its text stays out of the body, and the
        // verdict waits until the end line is found.
        if (line.find(':') != std::string_view::npos) {
            has_header = true;
            encrypted = encrypted || line.starts_with("Proc-Type:") || line.starts_with("DEK-Info:");
            continue;
        }
        body.append(line);
    }
    if (i == lines.size()) {
        fail(where + "the " + std::string(label) + " block has no end line");
    }
    // Tested before has_header, because an encrypted block has header lines too and would
    // otherwise get the less helpful message.
    if (encrypted) {
        fail(encrypted_key_message(role, filename));
    }
    if (has_header) {
        fail(where + "the " + std::string(label) + " block has header lines, which a plain key never has");
    }
    auto der = decode_base64_strict(body);
    if (!der) {
        fail(where + "the body of the " + std::string(label) + " block is not valid Base64");
    }
    return std::move(*der);
}

// Reads a DER tag and definite length at `pos` and moves `pos` to the contents.
bool read_der_header(std::string_view der, std::size_t& pos, unsigned char& tag, std::size_t& length) {
    // Requires pos <= der.size(), or the subtraction would wrap; has_pkcs1_shape keeps to this
    // because each length accepted below fits in the bytes left.
    if (der.size() - pos < 2) {
        return false;
    }
    tag = static_cast<unsigned char>(der[pos++]);
    const auto first = static_cast<unsigned char>(der[pos++]);
    if (first < 0x80) {
        length = first;
    } else {
        // Long form: the low seven bits count the length octets that follow. 0x82 0x02 0x01 gives
        // octets = 2 and length = 2 << 8 | 1 = 513. A count of 0 is the indefinite form, and more
        // than 4 is refused, so the length stays within 32 bits.
        const std::size_t octets = first & 0x7F;
        if (octets == 0 || octets > 4 || der.size() - pos < octets) {
            return false;
        }
        length = 0;
        for (std::size_t k = 0; k < octets; ++k) {
            length = length << 8 | static_cast<unsigned char>(der[pos++]);
        }
    }
    return length <= der.size() - pos;
}

// Whether `der` is one SEQUENCE of exactly `integers` INTEGERs and nothing after it, and for a
// private key whether its version is 0 (two primes). This keeps an X.509 SubjectPublicKeyInfo or
// a PKCS#8 PrivateKeyInfo out, which the library's decoder would otherwise take as well.
bool has_pkcs1_shape(std::string_view der, int integers, bool versioned) {
    constexpr unsigned char k_sequence = 0x30;
    constexpr unsigned char k_integer = 0x02;
    std::size_t pos = 0;
    unsigned char tag = 0;
    std::size_t length = 0;
    if (!read_der_header(der, pos, tag, length) || tag != k_sequence || pos + length != der.size()) {
        return false;
    }
    int count = 0;
    while (pos < der.size()) {
        // In a SubjectPublicKeyInfo the first inner element is a SEQUENCE, and in PKCS#8 the
        // second one is, so both fail the tag test here. Refusing a zero length also makes
        // der[pos] below a valid read.
        if (!read_der_header(der, pos, tag, length) || tag != k_integer || length == 0) {
            return false;
        }
        if (versioned && count == 0 && (length != 1 || der[pos] != 0)) {
            return false;
        }
        pos += length;
        ++count;
    }
    return count == integers;
}

// Decodes key bytes with the library's decoders; `der_pkcs1` restricts them to PKCS#1 DER.
// Returns null when nothing decodes; `asked` tells whether a passphrase was wanted.
PkeyPtr decode_key(std::string_view bytes, bool der_pkcs1, int selection, bool& asked) {
    // The context keeps the address of raw and stores the decoded key there, so raw has to outlive
    // the decoding call.
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, der_pkcs1 ? "DER" : nullptr,
                                                    der_pkcs1 ? "type-specific" : nullptr, "RSA", selection,
                                                    nullptr, nullptr),
                      &OSSL_DECODER_CTX_free);
    if (!ctx) {
        throw_openssl("setting up the key decoder");
    }
    if (OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refuse_passphrase, &asked) != 1) {
        throw_openssl("setting up the key decoder");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // Moves data forward and lowers left by what was consumed; anything still left is refused for
    // PKCS#1 but tolerated in the general case.
    const int decoded = OSSL_DECODER_from_data(ctx.get(), &data, &left);
    PkeyPtr key(raw, &EVP_PKEY_free);
    // Failed attempts leave entries in the queue, which throw_openssl would later report as its
    // own.
    clear_openssl_errors();
    if (decoded != 1 || !key || (der_pkcs1 && left != 0)) {
        return PkeyPtr(nullptr, &EVP_PKEY_free);
    }
    return key;
}

// Decodes a PKCS#1 RSAPublicKey directly: the library's general decoders cost more to set up
// than the whole public-key operation that follows.
PkeyPtr decode_public_pkcs1(std::string_view der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(der.size())), &EVP_PKEY_free);
    clear_openssl_errors();
    if (key && data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        key.reset();
    }
    return key;
}


// PEM text (64-character lines, LF) around DER bytes; `der` is wiped as it is used.
std::string to_pem(std::string& der, std::string_view label) {
    std::string base64 = encode_base64(der);
    WipeOnExit wipe_base64{base64};
    wipe(der);
    const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
    const std::string end = "-----END " + std::string(label) + "-----\n";
    std::string pem;
    // Reserved in full so that no reallocation leaves a stray copy of key text behind.
    pem.reserve(begin.size() + base64.size() + base64.size() / k_pem_line + 1 + end.size());
    pem += begin;
    // For 100 Base64 characters the slices are 64 and 36 long, two line feeds in all, and the
    // reserve allowed for 100 / 64 + 1 = 2. With 128 characters it allows for one more than
    // needed.
    for (std::size_t at = 0; at < base64.size(); at += k_pem_line) {
        pem.append(base64, at, k_pem_line);
        pem += '\n';
    }
    pem += end;
    return pem;
}

// The DER of the key as PKCS#1: RSAPublicKey, or RSAPrivateKey when `private_part`.
std::string pkcs1_der(EVP_PKEY* key, bool private_part) {
    unsigned char* raw = nullptr;
    // With raw null, OpenSSL allocates the output itself, which makes this function responsible
    // for freeing it.
    const int length = private_part ? i2d_PrivateKey(key, &raw) : i2d_PublicKey(key, &raw);
    if (length <= 0 || raw == nullptr) {
        throw_openssl(private_part ? "encoding the private key" : "encoding the public key");
    }
    std::string der(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
    // OPENSSL_clear_free zeroes the buffer before releasing it, since it may hold the private key.
    OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
    return der;
}

}  // namespace

PkeyPtr read_pkcs1_pem(const std::string& filename, KeyPart part) {
    const bool private_part = part == KeyPart::private_key;
    const std::string_view role = private_part ? "private key" : "public key";
    const std::string_view label = private_part ? k_private_label : k_public_label;
    std::string text = read_file(filename, role);
    WipeOnExit wipe_text{text};
    std::string der = pem_block_body(text, label, role, filename);
    WipeOnExit wipe_der{der};
    const bool shaped = private_part ? has_pkcs1_shape(der, k_private_integers, true)
                                     : has_pkcs1_shape(der, k_public_integers, false);
    bool asked = false;
    // A wrong shape becomes a null key, so that it shares the failure message with a failed
    // decode. The value of asked is not consulted here, because pem_block_body has already refused
    // blocks marked as encrypted.
    PkeyPtr key = !shaped        ? PkeyPtr(nullptr, &EVP_PKEY_free)
                  : private_part ? decode_key(der, true, EVP_PKEY_KEYPAIR, asked)
                                 : decode_public_pkcs1(der);
    if (!key) {
        fail("cannot load " + std::string(role) + " '" + filename + "': the " + std::string(label) +
             " block does not hold a PKCS#1 " + (private_part ? "RSAPrivateKey" : "RSAPublicKey"));
    }
    return key;
}

PkeyPtr read_rsa_key(const std::string& filename) {
    std::string bytes = read_file(filename, "RSA key");
    WipeOnExit wipe_bytes{bytes};
    bool asked = false;
    // Selection 0 lets the decoders yield whatever the file holds: a key pair or a public key.
    PkeyPtr key = decode_key(bytes, false, 0, asked);
    if (!key && asked) {
        fail(encrypted_key_message("RSA key", filename));
    }
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        fail("cannot load RSA key '" + filename +
             "': not an RSA key in PKCS#1, SubjectPublicKeyInfo or PKCS#8 form, PEM or DER");
    }
    return key;
}

void check_encryption_key(const EVP_PKEY* key, const std::string& filename, const Warn& warn) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
        throw_openssl("reading the public exponent of the key in '" + filename + "'");
    }
    const BignumPtr e(raw, &BN_free);
    if (BN_is_one(e.get())) {
        fail("cannot encrypt for the key in '" + filename +
             "': its public exponent is 1, so encryption would leave the text as it is");
    }
    // Zero is caught here as well, since it is not odd. An even exponent shares the factor 2 with
    // (p-1)(q-1) and so has no inverse to serve as private exponent.
    if (!BN_is_odd(e.get())) {
        fail("cannot encrypt for the key in '" + filename +
             "': its public exponent is even, so nothing encrypted for it could be decrypted");
    }
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < k_min_safe_modulus_bits && warn) {
        warn("the key in '" + filename + "' has a modulus of " + std::to_string(bits) + " bits; below " +
             std::to_string(k_min_safe_modulus_bits) + " bits RSA can be broken");
    }
}

std::size_t modulus_bytes(const EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    // Rounds up to whole bytes: 4096 bits give 512, and 2047 bits give (2047 + 7) / 8 = 256. An
    // unknown size gives 0.
    return bits > 0 ? (static_cast<std::size_t>(bits) + 7) / 8 : 0;
}

PemPair pkcs1_pem_pair(EVP_PKEY* key) {
    PemPair pair;
    std::string public_der = pkcs1_der(key, false);
    pair.public_pem = to_pem(public_der, k_public_label);
    std::string private_der = pkcs1_der(key, true);
    // to_pem wipes the DER only after the Base64 is made; the guard covers a failure before that.
    WipeOnExit wipe_der{private_der};
    pair.private_pem = to_pem(private_der, k_private_label);
    return pair;
}

PkeyPtr generate_rsa_key() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        throw_openssl("RSA key generation");
    }
    std::size_t bits = k_key_bits;
    unsigned int exponent = k_public_exponent;
    // The params hold pointers to bits and exponent, so both variables must stay alive until
    // EVP_PKEY_CTX_set_params has read them.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
        throw_openssl("RSA key generation");
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        throw_openssl("RSA key generation");
    }
    PkeyPtr key(raw, &EVP_PKEY_free);
    if (EVP_PKEY_get_bits(key.get()) != k_key_bits) {
        fail("RSA key generation failed: the modulus is not 4096 bits long");
    }
    return key;
}

std::string public_key_fingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Encodes just the public half even when key is a full pair, so a pair and its public key
    // share one fingerprint.
    const int length = i2d_PublicKey(key, &der);
    if (length <= 0) {
        throw_openssl("encoding the public key");
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der, static_cast<std::size_t>(length), digest.data());
    OPENSSL_free(der);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    // Each byte becomes two digits, high half first: 0xA7 gives "a7". The 32 bytes of SHA-256 make
    // 64 characters.
    for (const unsigned char byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0F]);
    }
    return text;
}

}  // namespace qf
