/*
 * Tests Ed25519 keys, signatures and key files against published vectors and tables of damaged
 * input. Raw seeds and public keys become EVP keys, which then sign, verify or give their public
 * bytes back. For the file tests the same keys are encoded as PEM, written to a temporary
 * directory and read again by the signing key readers. Verification reports a bad signature by
 * returning false, while loading failures are thrown, and the tests compare their text.
 */
#include "crypto/signing.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qftest;

namespace {

// Turns each pair of digits into one byte, so "af82" becomes 0xAF 0x82. The vectors therefore hold
// raw bytes, the form that the key and signature functions take.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The test vectors of RFC 8032, section 7.1: seed, public key, message, signature.
struct Vector {
    // Label printed when a check fails, so that the vector can be told from the others in the
    // loop.
    const char* what;
    std::string seed;
    std::string public_key;
    std::string message;
    std::string signature;
};

// The table is built on the first call and lives until the program ends, so tests may keep
// references to its elements.
const std::vector<Vector>& rfc8032_vectors() {
    static const std::vector<Vector> vectors = {
        {"TEST 1, empty message", from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
         from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
         from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
                  "f0595bbe24655141438e7a100b")},
        {"TEST 2, one byte", from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
         from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), from_hex("72"),
         from_hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2e"
                  "aeb4302aeeb00d291612bb0c00")},
        {"TEST 3, two bytes", from_hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
         from_hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), from_hex("af82"),
         from_hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15"
                  "e9716ed28dc027beceea1ec40a")},
    };
    return vectors;
}

// The key in PEM: SubjectPublicKeyInfo, PKCS#8, or PKCS#8 encrypted under the passphrase "pw".
enum class Pem { public_key, private_key, encrypted_private_key };

std::string pem_of(EVP_PKEY* key, Pem form) {
    // Both private forms select the whole key pair. They differ only in the cipher and passphrase
    // set further down.
    const int selection = form == Pem::public_key ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
    const char* structure = form == Pem::public_key ? "SubjectPublicKeyInfo" : "PrivateKeyInfo";
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr), &OSSL_ENCODER_CTX_free);
    // The cipher and passphrase calls are reached only for the encrypted form, since && stops
    // before them otherwise. The length 2 leaves out the literal's terminating zero.
    if (!ctx || (form == Pem::encrypted_private_key &&
                 (OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr) != 1 ||
                  OSSL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>("pw"), 2) != 1))) {
        throw std::runtime_error("cannot set up the PEM encoder");
    }
    // A null pointer asks the encoder to allocate the output itself. The buffer then belongs to
    // this function, which copies it by its length and releases it with OPENSSL_free.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
        throw std::runtime_error("cannot encode the key as PEM");
    }
    std::string out(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(data);
    return out;
}

TEST(Ed25519, PublishedVectorsGiveTheirPublicKeyAndSignatureAndVerify) {
    for (const Vector& v : rfc8032_vectors()) {
        const qf::PkeyPtr private_key = qf::ed25519_from_seed(v.seed);
        const qf::PkeyPtr public_key = qf::ed25519_from_public_bytes(v.public_key);
        EXPECT_EQ(qf::ed25519_public_bytes(private_key.get()), v.public_key) << v.what;
        EXPECT_EQ(qf::ed25519_public_bytes(public_key.get()), v.public_key) << v.what;
        // Ed25519 signing uses no random input, so the result can be compared byte for byte with
        // the published signature and not merely verified.
        const std::string signature = qf::ed25519_sign(private_key.get(), v.message);
        EXPECT_EQ(signature.size(), qf::k_ed25519_signature_bytes) << v.what;
        EXPECT_EQ(signature, v.signature) << v.what;
        EXPECT_TRUE(qf::ed25519_verify(public_key.get(), v.message, v.signature)) << v.what;
        // A private key object also carries its public half, so it must verify as well.
        EXPECT_TRUE(qf::ed25519_verify(private_key.get(), v.message, v.signature)) << v.what;
    }
}

TEST(Ed25519, AnyChangeToMessageSignatureOrKeyFailsVerification) {
    // The two-byte vector is needed here: the cases flip its byte 1 and also cut off its first
    // byte, which still leaves a message of one byte.
    const Vector& v = rfc8032_vectors()[2];
    const Vector& other = rfc8032_vectors()[1];
    const qf::PkeyPtr key = qf::ed25519_from_public_bytes(v.public_key);
    const qf::PkeyPtr other_key = qf::ed25519_from_public_bytes(other.public_key);
    // Works on its own copy, so the vector stays intact. The index must lie inside the string;
    // with the default mask, byte 0x82 becomes 0x83.
    const auto flipped = [](std::string bytes, std::size_t at, unsigned char mask = 0x01) {
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        return bytes;
    };
    struct Case {
        const char* what;
        // Not owned. The keys declared above outlive the table.
        EVP_PKEY* key;
        std::string message;
        std::string signature;
    };
    // A signature is 32 bytes of R followed by 32 bytes of S in little-endian order. Offset 0
    // therefore hits R, offset 40 hits S, and mask 0x80 at offset 63 sets the highest bit of S,
    // which puts it beyond the group order. Adding '\0' appends a real zero byte, because these
    // are std::string values with their own length.
    const std::vector<Case> cases = {
        {"a bit of the message", key.get(), flipped(v.message, 1), v.signature},
        {"a byte more of message", key.get(), v.message + '\0', v.signature},
        {"a byte less of message", key.get(), v.message.substr(1), v.signature},
        {"another key", other_key.get(), v.message, v.signature},
        {"another key's signature of the same message", key.get(), other.message, other.signature},
        {"a bit of R", key.get(), v.message, flipped(v.signature, 0)},
        {"a bit of S", key.get(), v.message, flipped(v.signature, 40)},
        {"the top bit of S", key.get(), v.message, flipped(v.signature, 63, 0x80)},
        {"the signature cut short", key.get(), v.message, v.signature.substr(0, 63)},
        {"a byte after the signature", key.get(), v.message, v.signature + '\0'},
        {"no signature", key.get(), v.message, ""},
        {"zeros", key.get(), v.message, std::string(qf::k_ed25519_signature_bytes, '\0')},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(qf::ed25519_verify(c.key, c.message, c.signature)) << c.what;
    }
    // The untouched message and signature must still pass with the same key, which shows that the
    // refusals above come from the changes.
    EXPECT_TRUE(qf::ed25519_verify(key.get(), v.message, v.signature));
}

TEST(Ed25519, SignsAndVerifiesMessagesOfAnySize) {
    const qf::PkeyPtr signer = qf::ed25519_from_seed(std::string(32, '\x07'));
    // The checker is rebuilt from the exported public bytes, so it verifies without access to the
    // seed.
    const qf::PkeyPtr checker = qf::ed25519_from_public_bytes(qf::ed25519_public_bytes(signer.get()));
    for (const std::size_t size : {0u, 1u, 127u, 128u, 1000000u}) {
        const std::string message(size, '\xA5');
        const std::string signature = qf::ed25519_sign(signer.get(), message);
        EXPECT_TRUE(qf::ed25519_verify(checker.get(), message, signature)) << size;
        EXPECT_EQ(qf::ed25519_sign(signer.get(), message), signature) << size << ": deterministic";
    }
}

TEST(Ed25519, RawKeysOfTheWrongLengthAreRefused) {
    // 31 and 33 are the neighbours of the right length, 32, so a limit that is off by one in
    // either direction shows up.
    for (const std::size_t size : {0u, 31u, 33u, 64u}) {
        const std::string bytes(size, '\x01');
        // rfind with position 0 tests for a prefix: it gives 0 if the message starts with the text
        // and npos otherwise. Whatever follows the prefix is left open.
        EXPECT_EQ(failure_of([&] { qf::ed25519_from_seed(bytes); }).rfind("loading an Ed25519 private key failed", 0),
                  0u)
            << size;
        EXPECT_EQ(
            failure_of([&] { qf::ed25519_from_public_bytes(bytes); }).rfind("loading an Ed25519 public key failed", 0),
            0u)
            << size;
    }
}

TEST(SigningKeyFiles, PemFilesReadBackAsTheSameKey) {
    TempDir dir;
    const Vector& v = rfc8032_vectors()[0];
    const qf::PkeyPtr key = qf::ed25519_from_seed(v.seed);
    spit(dir.file("signing.qfp"), pem_of(key.get(), Pem::public_key));
    spit(dir.file("signing.qfs"), pem_of(key.get(), Pem::private_key));
    const qf::PkeyPtr public_key = qf::read_signing_public_key(dir.file("signing.qfp"));
    const qf::PkeyPtr private_key = qf::read_signing_private_key(dir.file("signing.qfs"));
    EXPECT_EQ(qf::ed25519_public_bytes(public_key.get()), v.public_key);
    // Because signing is deterministic, an equal signature shows that the file gave back the same
    // private key.
    EXPECT_EQ(qf::ed25519_sign(private_key.get(), v.message), v.signature);
    EXPECT_TRUE(qf::ed25519_verify(public_key.get(), v.message, v.signature));
}

TEST(SigningKeyFiles, FilesThatHoldNoUsableEd25519KeyAreRefusedByName) {
    TempDir dir;
    const qf::PkeyPtr ed25519 = qf::ed25519_from_seed(rfc8032_vectors()[0].seed);
    const std::string rsa_private = test_data("small/secret_512.qfs");
    const qf::PkeyPtr rsa = [&] {
        // read_signing_private_key refuses it, so the RSA key is read here to re-encode it.
        const std::string pem = slurp(rsa_private);
        // The memory BIO reads straight from pem without copying it, so pem is declared first and
        // destroyed last.
        const qf::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free_all);
        return qf::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    }();
    // The cases below encode this key, so the test stops here if it could not be read.
    ASSERT_TRUE(rsa);
    // An Ed448 private key is 57 bytes long, and any bytes of that length will do.
    const std::string ed448_seed(57, '\x02');
    const qf::PkeyPtr ed448(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED448, nullptr, qf::bytes_of(ed448_seed), ed448_seed.size()),
        &EVP_PKEY_free);
    ASSERT_TRUE(ed448);

    // A readable key of the wrong type is refused with the type it has. The two causes after these
    // cover files in which no key of the wanted form is found.
    const std::string kind_rsa = "it holds an RSA key, and checkpoints are signed with Ed25519 (see 'quillfen signkeys')";
    const std::string kind_ed448 = "it holds an ED448 key, and checkpoints are signed with Ed25519 (see 'quillfen signkeys')";
    const std::string no_public = "no PEM PUBLIC KEY block that holds a key";
    const std::string no_private = "no unencrypted PEM private key (a key protected by a passphrase is not read)";
    struct Case {
        const char* what;
        std::string bytes;
        // Selects both the reader to call and the role named in the expected message.
        bool as_public;
        std::string cause;
    };
    // Each reader also gets the other half of a valid Ed25519 pair: a private key file does not
    // pass as a public one, although the public key could be derived from it. The block cut to 60
    // characters keeps its 27-character header line and 33 characters of Base64, but has no end
    // line.
    const std::vector<Case> cases = {
        {"an RSA public key", pem_of(rsa.get(), Pem::public_key), true, kind_rsa},
        {"an RSA private key", slurp(rsa_private), false, kind_rsa},
        {"an Ed448 public key", pem_of(ed448.get(), Pem::public_key), true, kind_ed448},
        {"an Ed448 private key", pem_of(ed448.get(), Pem::private_key), false, kind_ed448},
        {"the tool's RSA public key file", slurp(test_data("small/public_512.qfp")), true, kind_rsa},
        {"the private key as the public key", pem_of(ed25519.get(), Pem::private_key), true, no_public},
        {"the public key as the private key", pem_of(ed25519.get(), Pem::public_key), false, no_private},
        {"a private key under a passphrase", pem_of(ed25519.get(), Pem::encrypted_private_key), false, no_private},
        {"an empty public key file", "", true, no_public},
        {"an empty private key file", "", false, no_private},
        {"a PEM block cut short", pem_of(ed25519.get(), Pem::public_key).substr(0, 60), true, no_public},
    };
    for (const Case& c : cases) {
        spit(dir.file("key.pem"), c.bytes);
        const std::string failure = c.as_public
                                        ? failure_of([&] { qf::read_signing_public_key(dir.file("key.pem")); })
                                        : failure_of([&] { qf::read_signing_private_key(dir.file("key.pem")); });
        const std::string role = c.as_public ? "signing public key" : "signing private key";
        // The whole message is compared, so the role, the path and the cause are all fixed by this
        // test.
        EXPECT_EQ(failure, "cannot load " + role + " '" + dir.file("key.pem") + "': " + c.cause) << c.what;
    }
    // A file that cannot be opened gives "cannot read" with the system's reason, apart from the
    // "cannot load" of a file whose content is refused.
    EXPECT_EQ(failure_of([&] { qf::read_signing_public_key(dir.file("absent.qfp")); }),
              "cannot read signing public key '" + dir.file("absent.qfp") + "': No such file or directory");
    EXPECT_EQ(failure_of([&] { qf::read_signing_private_key(dir.file("absent.qfs")); }),
              "cannot read signing private key '" + dir.file("absent.qfs") + "': No such file or directory");
}

}  // namespace
