// The checkpoint signing pair: Ed25519 through OpenSSL, keys in the PEM forms that OpenSSL's own
// command line writes and reads.
#include "crypto/signing.hpp"

#include "common/error.hpp"
#include "common/files.hpp"

#include <openssl/pem.h>

namespace qf {
namespace {

// The BIO reads `bytes` in place, without a copy, so the string must outlive it and stay
// unchanged; both callers hold it in a local declared before the BIO, which is therefore destroyed
// first.
BioPtr memory_of(const std::string& bytes) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free_all);
    if (!bio) {
        throw_openssl("reading a key");
    }
    return bio;
}

// Fails unless `key` is an Ed25519 key, naming what it is instead.
void require_ed25519(const EVP_PKEY* key, std::string_view role, const std::string& filename) {
    // `key` must not be null: both readers test for a failed load before they call this. An RSA
    // key, for example, ends the message with "it holds an RSA key".
    if (EVP_PKEY_is_a(key, "ED25519") != 1) {
        const char* type = EVP_PKEY_get0_type_name(key);
        fail("cannot load " + std::string(role) + " '" + filename + "': it holds " +
             (type != nullptr ? std::string("an ") + type + " key" : std::string("another kind of key")) +
             ", and checkpoints are signed with Ed25519 (see 'quillfen signkeys')");
    }
}

// Encodes one half of `key` as PEM text. The null cipher and passphrase arguments leave a private
// key unencrypted, which is the form read_signing_private_key accepts.
std::string pem_of(EVP_PKEY* key, bool private_part) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free_all);
    // A BIO that could not be made counts as nothing written, so the one test below covers both
    // failures.
    const int written = !bio            ? 0
                        : private_part ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                        : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1) {
        throw_openssl(private_part ? "encoding the signing private key" : "encoding the signing public key");
    }
    // `data` will point into the BIO's own buffer, so the text is copied out while the BIO is
    // alive. That buffer is then cleansed, since it may hold the private key.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return pem;
}

}  // namespace

PkeyPtr read_signing_public_key(const std::string& filename) {
    const std::string text = read_file(filename, "signing public key");
    const BioPtr bio = memory_of(text);
    // refuse_passphrase takes the place of OpenSSL's default callback, which would prompt on the
    // terminal.
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, nullptr), &EVP_PKEY_free);
    // The queue is emptied whether or not the parse worked, so its entries cannot be mistaken for
    // those of a later OpenSSL call. The message below therefore carries no library detail.
    clear_openssl_errors();
    if (!key) {
        fail("cannot load signing public key '" + filename + "': no PEM PUBLIC KEY block that holds a key");
    }
    // The PEM reader accepts a public key of any type it knows, so the type has to be tested
    // separately.
    require_ed25519(key.get(), "signing public key", filename);
    return key;
}

PkeyPtr read_signing_private_key(const std::string& filename) {
    std::string text = read_file(filename, "signing private key");
    // Declared after `text`, so it is destroyed before it on every way out, including the
    // exceptions thrown below.
    const WipeOnExit wipe_text{text};
    const BioPtr bio = memory_of(text);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr), &EVP_PKEY_free);
    clear_openssl_errors();
    if (!key) {
        fail("cannot load signing private key '" + filename +
             "': no unencrypted PEM private key (a key protected by a passphrase is not read)");
    }
    require_ed25519(key.get(), "signing private key", filename);
    return key;
}

std::string ed25519_public_bytes(EVP_PKEY* key) {
    std::string bytes(k_ed25519_public_bytes, '\0');
    // `length` goes in as the room in the buffer and comes back as the bytes written; anything but
    // 32 is treated as a failure.
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &length) != 1 ||
        length != bytes.size()) {
        throw_openssl("reading the Ed25519 public key");
    }
    return bytes;
}

std::string ed25519_sign(EVP_PKEY* private_key, std::string_view message) {
    const MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes the message itself: no digest is named, and the message goes in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key) != 1) {
        throw_openssl("Ed25519 signing");
    }
    std::string signature(k_ed25519_signature_bytes, '\0');
    // As with the raw public key, this is the buffer's room going in and the signature's length
    // coming out, which must still be 64.
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size()) {
        throw_openssl("Ed25519 signing");
    }
    return signature;
}

// Throws only when the verification cannot be set up. A signature that does not match or has the
// wrong length is an ordinary false.
bool ed25519_verify(EVP_PKEY* public_key, std::string_view message, std::string_view signature) {
    const MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key) != 1) {
        throw_openssl("Ed25519 verification");
    }
    // The result can also be zero or negative, so only exactly 1 counts as valid; testing it as a
    // boolean would accept errors.
    const int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size());
    clear_openssl_errors();
    return verdict == 1;
}

// The library refuses a seed that is not 32 bytes long by returning null, which becomes an
// exception here.
PkeyPtr ed25519_from_seed(std::string_view seed) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
                &EVP_PKEY_free);
    if (!key) {
        throw_openssl("loading an Ed25519 private key");
    }
    return key;
}

// The length is checked the same way as a seed's. The resulting key has no private part, so it can
// verify but not sign.
PkeyPtr ed25519_from_public_bytes(std::string_view public_bytes) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(public_bytes.data()),
                                            public_bytes.size()),
                &EVP_PKEY_free);
    if (!key) {
        throw_openssl("loading an Ed25519 public key");
    }
    return key;
}

PemPair generate_signing_key_pair() {
    EVP_PKEY* raw = nullptr;
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        throw_openssl("Ed25519 key generation");
    }
    // Ownership of the generated key passes to the smart pointer here, before the encoding steps
    // that can throw.
    const PkeyPtr key(raw, &EVP_PKEY_free);
    PemPair pair;
    // Both texts come from the same key object, so they always belong together.
    pair.public_pem = pem_of(key.get(), false);
    pair.private_pem = pem_of(key.get(), true);
    return pair;
}

}  // namespace qf
