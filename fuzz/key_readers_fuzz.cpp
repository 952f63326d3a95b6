// The two key readers on any file content: they either load a key or fail with a message, never
// crash and leave no library error queued. Whatever key loads, however odd its numbers (a zero
// modulus, an even one, a private exponent that does not match), the value cipher then fails
// cleanly or works with it: encryption throws or gives k bytes, decryption gives a text or nothing.
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"
#include "fuzz_support.hpp"
#include "operations/key_commands.hpp"

#include <cstdint>
#include <openssl/err.h>
#include <stdexcept>

namespace {

qffuzz::MemoryFile& key_file() {
    static qffuzz::MemoryFile file;
    return file;
}

void use_public_key(const EVP_PKEY* key) {
    const std::size_t k = qf::modulus_bytes(key);
    try {
        const std::string value = qf::encrypt_text(key_file().path, "fuzz", {});
        const auto ciphertext = qf::decode_base64_lenient(value);
        QF_FUZZ_CHECK(ciphertext && ciphertext->size() == k, "a value is k bytes of Base64");
    } catch (const std::runtime_error& e) {
        QF_FUZZ_CHECK(e.what()[0] != '\0', "a refusal says why");
    }
}

void use_private_key(EVP_PKEY* key) {
    const std::size_t k = qf::modulus_bytes(key);
    for (const char fill : {'\0', '\1', '\x7f', '\xff'}) {
        // decrypt_value promises not to throw; a throw here ends the run as a crash.
        const auto text = qf::decrypt_value(key, std::string(k, fill));
        QF_FUZZ_CHECK(ERR_peek_error() == 0, "decrypt_value leaves no error queued");
        (void)text;
    }
}

// Loads with one reader and, when a key comes back, puts it to use; `encrypts` for the reader that
// encrypt_text itself uses.
template <typename Read>
void try_reader(Read read, bool encrypts, const char* reader) {
    qf::PkeyPtr key(nullptr, &EVP_PKEY_free);
    try {
        key = read();
        QF_FUZZ_CHECK(key != nullptr, "a reader that returns gives a key");
        QF_FUZZ_CHECK(EVP_PKEY_is_a(key.get(), "RSA") == 1, "only RSA keys load");
    } catch (const std::runtime_error& e) {
        QF_FUZZ_CHECK(e.what()[0] != '\0', "a refusal says why");
    }
    QF_FUZZ_CHECK(ERR_peek_error() == 0, std::string("no OpenSSL error left queued by the ") + reader + " reader");
    if (key) {
        if (encrypts) {
            use_public_key(key.get());
        }
        // Also a public key: decryption must then give nothing rather than fail.
        use_private_key(key.get());
    }
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    key_file().assign(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string& path = key_file().path;
    try_reader([&] { return qf::read_pkcs1_pem(path, qf::KeyPart::public_key); }, true, "public key");
    try_reader([&] { return qf::read_pkcs1_pem(path, qf::KeyPart::private_key); }, false, "private key");
    try_reader([&] { return qf::read_rsa_key(path); }, false, "general");
    return 0;
}
