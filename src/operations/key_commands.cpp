#include "operations/key_commands.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"

#include <optional>

namespace qf {

int make_keys() {
    // The key exists in full before any file is opened.
    const PkeyPtr key = generate_rsa_key();
    write_key_files(key.get());
    return 0;
}

std::string encrypt_text(const std::string& publickeyfilename, std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            fail("cannot encrypt the text: it holds a character outside ASCII");
        }
    }
    ValueEncryptor key(publickeyfilename);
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
    if (!ciphertext) {
        refuse();
    }
    const PkeyPtr key = read_pkcs1_pem(secretkeyfilename, KeyPart::private_key);
    std::optional<std::string> text = decrypt_value(key.get(), *ciphertext);
    if (!text) {
        refuse();
    }
    return std::move(*text);
}

}  // namespace qf
