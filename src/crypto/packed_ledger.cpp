/*
 * Encrypts a ledger into a packed file for one RSA key and opens such a file again. A packed file
 * is laid out as the wrapped session key (k bytes, the length of the modulus), the nonce, the tag
 * and the ciphertext; pack_ledger and unpack_chain both compute their offsets from k, so they must
 * change together. A random session key encrypts the ledger in EAX mode, and RSA-OAEP wraps that
 * key. Unpacking writes the ledger only once the tag has verified, then validates it and extracts
 * the CSV if no block is bad.
 */
#include "crypto/packed_ledger.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "crypto/eax.hpp"
#include "crypto/keys.hpp"
#include "crypto/ossl.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qf {
namespace {

// The private exponent is a secret: its copy is cleared when freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// Overwrites a secret held in a fixed buffer when the scope ends.
struct WipeBuffer {
    // A view, not a copy: the buffer has to outlive the guard and must not be reallocated under
    // it.
    std::span<unsigned char> bytes;
    ~WipeBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Shared by wrapping and unwrapping, because OAEP opens only with the digests it was made with.
// Call it after the encrypt or decrypt init, since OpenSSL needs to know the operation before it
// takes padding settings.
void use_oaep_sha1(EVP_PKEY_CTX* ctx, std::string_view step) {
    // The label stays empty: OpenSSL uses none unless one is set.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) <= 0) {
        throw_openssl(step);
    }
}

// Wraps the session key under `key` with RSAES-OAEP into exactly k bytes at `out`.
void wrap_session_key(EVP_PKEY* key, std::string_view session_key, std::span<char> out) {
    constexpr std::string_view step = "RSA-OAEP wrap of the session key";
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) {
        throw_openssl(step);
    }
    use_oaep_sha1(ctx.get(), step);
    std::size_t written = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, bytes_of(session_key),
                         session_key.size()) != 1) {
        throw_openssl(step);
    }
    if (written != out.size()) {
        fail(std::string(step) + " failed: the result is not as long as the modulus");
    }
}

// read_rsa_key also accepts public keys, so unpack_chain asks this before decrypting. A key
// without the exponent makes the lookup fail; that is an answer here and not an error, so the
// queue is emptied.
bool holds_private_key(const EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    const bool found = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &raw) == 1;
    SecretBignumPtr d(raw, BN_clear_free);
    clear_openssl_errors();
    return found && d && !BN_is_zero(d.get());
}

// Unwraps the session key into `out` (k bytes) and returns its length.
std::size_t unwrap_session_key(EVP_PKEY* key, std::string_view wrapped, std::span<unsigned char> out,
                               const std::string& packed_path, const std::string& skf) {
    constexpr std::string_view step = "RSA-OAEP unwrap of the session key";
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) {
        throw_openssl(step);
    }
    use_oaep_sha1(ctx.get(), step);
    // OpenSSL wants room for a whole modulus even though the unwrapped key is shorter, then sets
    // length to the real size, for example from 512 down to 32.
    std::size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, bytes_of(wrapped), wrapped.size()) != 1) {
        clear_openssl_errors();
        fail("cannot unwrap the session key of '" + packed_path + "' with the key in '" + skf +
             "': the file was packed for another key, or it is damaged");
    }
    return length;
}

}  // namespace

int pack_ledger(const std::string& project, const std::string& pkf) {
    const std::string ledger_path = project + std::string(k_ledger_suffix);
    const std::string packed_path = project + std::string(k_packed_suffix);

    std::string text = read_file(ledger_path, "ledger");
    const WipeOnExit wipe_text{text};
    // Checked before the line ends are changed, so the reported line and column match the file on
    // disk.
    if (const std::size_t bad = find_invalid_utf8(text); bad != std::string::npos) {
        const TextPosition at = position_of(text, bad);
        fail("ledger '" + ledger_path + "' is not valid UTF-8 (line " + std::to_string(at.line) + ", column " +
             std::to_string(at.column) + ")");
    }
    if (text.find('\r') != std::string::npos) {
        std::string normalised = normalise_line_ends(text);
        // The move below replaces the old buffer, so it is wiped while it can still be reached.
        wipe(text);
        text = std::move(normalised);
    }

    const PkeyPtr key = read_rsa_key(pkf);
    const std::size_t k = modulus_bytes(key.get());
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the modulus, so a 32-byte session key, say,
    // needs a k of at least 74.
    if (k < k_min_wrapping_modulus_bytes) {
        fail("the key in '" + pkf + "' is too short to wrap a session key: its modulus has " + std::to_string(k) +
             " bytes, at least " + std::to_string(k_min_wrapping_modulus_bytes) + " are needed");
    }

    std::string session_key(k_session_key_bytes, '\0');
    const WipeOnExit wipe_session_key{session_key};
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(session_key.data()), static_cast<int>(session_key.size())) !=
        1) {
        throw_openssl("drawing the session key");
    }
    std::string nonce(k_pack_nonce_bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
        throw_openssl("drawing the nonce");
    }

    // The ciphertext goes straight into the file's bytes, so the ledger is held twice at most.
    const std::size_t header = k + k_pack_nonce_bytes + k_pack_tag_bytes;
    std::string packed;
    resize_large(packed, header + text.size());
    wrap_session_key(key.get(), session_key, std::span<char>(packed.data(), k));
    std::memcpy(packed.data() + k, nonce.data(), nonce.size());
    const EaxTag tag =
        eax_encrypt(session_key, nonce, {}, text, std::span<char>(packed.data() + header, text.size()));
    // The tag is known only after encryption although it precedes the ciphertext in the file, so
    // its place is filled in afterwards.
    std::memcpy(packed.data() + k + k_pack_nonce_bytes, tag.data(), tag.size());
    // The write needs neither the session key nor the plain ledger, so both are wiped before it
    // starts.
    wipe(session_key);
    wipe(text);

    write_file_atomic(packed_path, packed, FileAccess::ordinary, "packed ledger");
    return 0;
}

int unpack_chain(const std::string& project, const std::string& skf, std::vector<BadBlock>* bad) {
    const std::string ledger_path = project + std::string(k_ledger_suffix);
    const std::string packed_path = project + std::string(k_packed_suffix);
    const std::string csv_path = project + std::string(k_csv_suffix);

    const PkeyPtr key = read_rsa_key(skf);
    const std::size_t k = modulus_bytes(key.get());
    std::string packed = read_file(packed_path, "packed ledger");
    if (!holds_private_key(key.get())) {
        fail("key file '" + skf + "' holds no private key");
    }
    const std::size_t header = k + k_pack_nonce_bytes + k_pack_tag_bytes;
    // This test keeps the substr calls below in range. A size equal to header is accepted and
    // stands for an empty ledger.
    if (packed.size() < header) {
        fail("packed ledger '" + packed_path + "' fails authentication: it is " + std::to_string(packed.size()) +
             " bytes long, and a file packed for the key in '" + skf + "' has at least " + std::to_string(header));
    }
    const std::string_view whole(packed);
    const std::string_view wrapped = whole.substr(0, k);
    const std::string_view nonce = whole.substr(k, k_pack_nonce_bytes);
    const std::string_view tag = whole.substr(k + k_pack_nonce_bytes, k_pack_tag_bytes);
    const std::string_view ciphertext = whole.substr(header);

    std::vector<unsigned char> unwrapped(k);
    const WipeBuffer wipe_unwrapped{unwrapped};
    const std::size_t session_key_bytes = unwrap_session_key(key.get(), wrapped, unwrapped, packed_path, skf);
    // An OAEP payload can have other lengths, and the AES key size is taken from whatever was
    // unwrapped, so it is checked before use.
    if (session_key_bytes != 16 && session_key_bytes != 24 && session_key_bytes != 32) {
        fail("packed ledger '" + packed_path + "' holds a session key of " + std::to_string(session_key_bytes) +
             " bytes; an AES key has 16, 24 or 32");
    }
    const std::string_view session_key(reinterpret_cast<const char*>(unwrapped.data()), session_key_bytes);

    // Nothing is written unless the tag over the whole file verifies.
    std::optional<std::string> plaintext = eax_decrypt(session_key, nonce, {}, ciphertext, tag);
    // session_key is a view into this buffer and must not be used from here on.
    OPENSSL_cleanse(unwrapped.data(), unwrapped.size());
    if (!plaintext) {
        fail("packed ledger '" + packed_path + "' fails authentication: it was altered or damaged");
    }
    const WipeOnExit wipe_plaintext{*plaintext};
    // Releases the packed bytes before parsing; whole and the views cut from it dangle afterwards.
    std::string().swap(packed);

    // Written before validation, so a ledger that turns out to have bad blocks is still on disk
    // when the count is returned.
    write_file_atomic(ledger_path, *plaintext, FileAccess::ordinary, "ledger");

    // The ledger just written is read once, from memory, for both validation and extraction.
    ChainCheck chain(ledger_path);
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    parse_ledger(*plaintext, ledger_path, both);
    wipe(*plaintext);
    const int count = chain.finish(bad);
    if (count != 0) {
        return count;
    }
    return write_snapshot(skf, snapshot.require(ledger_path), ledger_path, csv_path);
}

}  // namespace qf
