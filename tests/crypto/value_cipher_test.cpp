/*
 * Tests the encryption of short texts into Base64 values under an RSA public key, and their
 * decryption. It works on two levels: encrypt_text and decrypt_text take key file names and throw
 * messages, while decode_value and decrypt_value return an empty optional on failure. Ciphertexts
 * that encrypt_text would refuse to make are built by calling OpenSSL directly, so the decrypting
 * side can be shown wrong padding, wrong lengths and invalid text. Refused values must give one
 * and the same message whatever is wrong with them.
 */
#include "crypto/value_cipher.hpp"

#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <set>
#include <stdexcept>

using namespace qftest;

namespace {

// The modulus of pair a is 512 bytes long. The limit of 501 characters, the value length of 684
// and the hand-built blocks below depend on that.
const std::string k_public_a = test_data("pair_a/public.qfp");
const std::string k_secret_a = test_data("pair_a/secret.qfs");
const std::string k_secret_b = test_data("pair_b/secret.qfs");


// RSA on a raw block of k bytes under the public key: lets a test pick the padding itself.
std::string rsa_raw(const std::string& public_key_file, const std::string& block, int padding) {
    // With RSA_NO_PADDING the block must be exactly as long as the modulus and numerically below
    // it. With RSA_PKCS1_PADDING it may hold at most k - 11 bytes, and OpenSSL adds the rest.
    const qf::PkeyPtr key = qf::read_rsa_key(public_key_file);
    const qf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
    std::string out(qf::modulus_bytes(key.get()), '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(block.data()), block.size()) != 1) {
        throw std::runtime_error("raw RSA failed");
    }
    out.resize(length);
    return out;
}

// A value for any message bytes, ASCII or not, as another program might make it.
std::string value_of_bytes(const std::string& message) {
    // Goes around encrypt_text, which accepts nothing outside ASCII.
    return qf::encode_base64(rsa_raw(k_public_a, message, RSA_PKCS1_PADDING));
}

std::string modulus_of(const std::string& key_file) {
    const qf::PkeyPtr key = qf::read_rsa_key(key_file);
    // Starting from null makes OpenSSL allocate the number, which is why it is freed by hand
    // below.
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    std::string bytes(qf::modulus_bytes(key.get()), '\0');
    // Writes the number big-endian and fills up with zeros on the left, so the result has the
    // fixed length and byte order of a ciphertext.
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    BN_free(n);
    return bytes;
}

std::string printable_ascii(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // Cycles through the 95 printable characters: i = 94 gives '~' and i = 95 starts again at
        // the space.
        text.push_back(static_cast<char>(' ' + i % 95));
    }
    return text;
}

TEST(ValueCipher, TextsUpToTheLimitMakeFullLengthValuesThatDecryptBack) {
    for (const std::string& text : {std::string(), std::string("x"), std::string("a,b \"c\"\t\n"),
                                    printable_ascii(500), printable_ascii(501)}) {
        SCOPED_TRACE(text.size());
        const std::string value = qf::encrypt_text(k_public_a, text, {});
        // The RSA result has 512 bytes however short the text is. That is 170 groups of three and
        // two bytes over, so 171 * 4 = 684 characters with a single '=' at the end. The test stops
        // here on another length, because the next checks index the last two characters.
        ASSERT_EQ(value.size(), 684u);
        EXPECT_EQ(value[683], '=');
        EXPECT_NE(value[682], '=');
        // Line breaks are not in this set either, so a value is a single line.
        EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(qf::decrypt_text(k_secret_a, value), text);
    }
}

TEST(ValueCipher, EveryEncryptionDrawsFreshPadding) {
    std::set<std::string> values;
    for (int i = 0; i < 3; ++i) {
        values.insert(qf::encrypt_text(k_public_a, "same text", {}));
    }
    // A set drops duplicates, so three entries mean that no two values were equal.
    EXPECT_EQ(values.size(), 3u);
    for (const auto& value : values) {
        EXPECT_EQ(qf::decrypt_text(k_secret_a, value), "same text");
    }
}

TEST(ValueCipher, TheLimitIsKMinusElevenForTheKeyInUse) {
    EXPECT_EQ(failure_of([] { qf::encrypt_text(k_public_a, printable_ascii(502), {}); }),
              "cannot encrypt the text: it is 502 characters long, and a value under public key '" + k_public_a +
                  "' holds at most 501");
    const std::string small_public = test_data("small/public_512.qfp");
    // The 512-bit key has k = 64, which allows 64 - 11 = 53 characters. Its 64 bytes make 22
    // Base64 groups, hence 88 characters.
    const std::string small_value = qf::encrypt_text(small_public, printable_ascii(53), {});
    EXPECT_EQ(small_value.size(), 88u);
    EXPECT_EQ(qf::decrypt_text(test_data("small/secret_512.qfs"), small_value), printable_ascii(53));
    EXPECT_NE(failure_of([&] { qf::encrypt_text(small_public, printable_ascii(54), {}); }).find("holds at most 53"),
              std::string::npos);
}

TEST(ValueCipher, TextFaultsAreFoundBeforeAnyKeyFileIsOpened) {
    // The key files do not exist: each message must be about the text, not the file.
    EXPECT_EQ(failure_of([] { qf::encrypt_text("missing.qfp", "caf\xC3\xA9", {}); }),
              "cannot encrypt the text: it holds a character outside ASCII");
    // The three values fail for different reasons: a no-break space in the middle, seven
    // characters instead of a multiple of four, and text behind the final '='.
    for (const char* value : {"Zm9v\xC2\xA0Zm9v", "Zm9vYmE", "Zm8= note"}) {
        EXPECT_EQ(failure_of([&] { qf::decrypt_text("missing.qfs", value); }),
                  "cannot decrypt the value: it is not a value encrypted for private key 'missing.qfs', or it is "
                  "damaged");
    }
}

// Every character trimmed from the ends of a value.
const std::vector<std::string> k_white_space = {
    "\t", "\n", "\v", "\f", "\r", " ", "\x1C", "\x1D", "\x1E", "\x1F", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// substr stops at the end of the value, so the last line may be shorter: 684 characters at width
// 64 make ten full lines and one of 44. The line end is also added after the last piece.
std::string split_into_lines(const std::string& value, std::size_t width, const std::string& end) {
    std::string out;
    for (std::size_t at = 0; at < value.size(); at += width) {
        out += value.substr(at, width) + end;
    }
    return out;
}

TEST(ValueCipher, ValuesSurviveTheWayPeopleCopyThem) {
    const std::string value = qf::encrypt_text(k_public_a, "copied", {});
    std::string spaced;
    // Seven is not a multiple of four, so the spaces fall inside Base64 groups as well as between
    // them.
    for (std::size_t at = 0; at < value.size(); at += 7) {
        spaced += value.substr(at, 7) + " ";
    }
    std::string all_ends;
    // Joining the characters into one run means that trimming has to go on through a mixture of
    // them, including those two or three bytes long.
    for (const auto& space : k_white_space) {
        all_ends += space;
    }
    const std::vector<std::pair<const char*, std::string>> accepted = {
        {"lines of 64", split_into_lines(value, 64, "\n")},
        {"lines of 76 with CR LF", split_into_lines(value, 76, "\r\n")},
        {"spaces inserted", spaced},
        {"no-break space at both ends", "\xC2\xA0" + value + "\xC2\xA0"},
        {"every white space character at both ends", all_ends + value + all_ends},
    };
    for (const auto& [name, form] : accepted) {
        // The inner check compares the text and the outer one catches a throw, so both kinds of
        // failure are reported under the form's name.
        EXPECT_EQ(failure_of([&] { EXPECT_EQ(qf::decrypt_text(k_secret_a, form), "copied"); }), "") << name;
    }
    for (const auto& space : k_white_space) {
        EXPECT_EQ(qf::decode_value(space + value + space), qf::decode_value(value)) << "trimmed: " << space;
    }
    // A no-break space is trimmed at the ends but not skipped inside, unlike the plain spaces and
    // line breaks accepted above. The byte order mark and the zero-width space are not in the
    // trimmed set, so they spoil a value even at its ends.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"no-break space inside", value.substr(0, 300) + "\xC2\xA0" + value.substr(300)},
        {"byte order mark in front", "\xEF\xBB\xBF" + value},
        {"zero-width space behind", value + "\xE2\x80\x8B"},
        {"final '=' removed", value.substr(0, value.size() - 1)},
        {"note after the value", value + " see row 4"},
    };
    for (const auto& [name, form] : refused) {
        EXPECT_NE(failure_of([&] { qf::decrypt_text(k_secret_a, form); }), "") << name;
        EXPECT_EQ(qf::decode_value(form), std::nullopt) << name;
    }
}

TEST(ValueCipher, AValueOpensOnlyWithThePrivateKeyOfItsPair) {
    // pair_b's modulus is the larger, so a value for pair_a always reaches the padding check.
    const std::string value = qf::encrypt_text(k_public_a, "for pair a", {});
    EXPECT_EQ(failure_of([&] { qf::decrypt_text(k_secret_b, value); }),
              "cannot decrypt the value: it is not a value encrypted for private key '" + k_secret_b +
                  "', or it is damaged");
    // Passing the wrong half of the pair is a fault of the key file, so the message speaks of the
    // missing PEM block and not of the value.
    EXPECT_NE(failure_of([&] { qf::decrypt_text(k_public_a, value); }).find("no RSA PRIVATE KEY block"),
              std::string::npos);
    EXPECT_NE(failure_of([] { qf::encrypt_text(k_secret_a, "abc", {}); }).find("no RSA PUBLIC KEY block"),
              std::string::npos);
    std::string changed = value;
    // The replacement is chosen to differ from what is there. Character 100 begins the 26th group
    // of four, so the change lands in byte 75 of the ciphertext.
    changed[100] = changed[100] == 'A' ? 'B' : 'A';
    EXPECT_NE(failure_of([&] { qf::decrypt_text(k_secret_a, changed); }), "");
}

TEST(ValueCipher, CiphertextMustBeExactlyKBytesAndBelowTheModulus) {
    const std::string ciphertext = *qf::decode_value(qf::encrypt_text(k_public_a, "length", {}));
    const std::string n = modulus_of(k_public_a);
    std::string above = n;
    above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);  // n is odd: no carry
    // One byte short, one byte long, the modulus itself, the modulus plus one, and the largest
    // number that fits in 512 bytes. The modulus is the tightest range case, because a ciphertext
    // must be strictly smaller.
    const std::vector<std::string> cases = {ciphertext.substr(1), ciphertext + '\0', n, above, std::string(512, '\xFF')};
    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    for (const auto& bytes : cases) {
        EXPECT_NE(failure_of([&] { qf::decrypt_text(k_secret_a, qf::encode_base64(bytes)); }), "");
        EXPECT_EQ(qf::decrypt_value(key.get(), bytes), std::nullopt);
    }
}

TEST(ValueCipher, TheDecryptedBlockMustHaveThePkcs1Structure) {
    const std::size_t k = 512;
    // 0x00 0x02, `padding` non-zero bytes, 0x00, message: the whole block is k bytes.
    const auto block = [&](char first, char second, std::size_t padding, bool separator) {
        const std::string message = "msg";
        std::string b{first, second};
        b += std::string(padding, '\x5A');
        if (separator) {
            b += '\0';
        }
        b += message;
        // Fills the block by lengthening the padding after the first two bytes. With 8 padding
        // bytes and the separator, b has 14 bytes, 498 are inserted, and the padding ends up 506
        // bytes long. Exact short paddings are therefore written out in the table below. b must
        // not be longer than k here, or the unsigned subtraction would wrap.
        b.insert(2, std::string(k - b.size(), '\x5A'));  // more padding up to k, keeping the count given
        return b;
    };
    // The explicit length in std::string("\0\x02", 2) is needed because the text would otherwise
    // end at its first zero. The two boundary rows both come to 512 bytes: 2 + 8 + 1 + 501 and 2 +
    // 7 + 1 + 502.
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"well formed", block('\0', '\x02', 8, true), true},
        {"eight padding bytes exactly", std::string("\0\x02", 2) + std::string(8, '\x11') + '\0' +
                                           std::string(k - 11, 'm'), true},
        {"seven padding bytes", std::string("\0\x02", 2) + std::string(7, '\x11') + '\0' +
                                    std::string(k - 10, 'm'), false},
        {"block type 1", block('\0', '\x01', 8, true), false},
        {"leading byte not zero", std::string("\x01\x02", 2) + std::string(k - 2, '\x11'), false},
        {"no separator", block('\0', '\x02', 8, false), false},
    };
    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    for (const auto& [name, b, accepted] : cases) {
        SCOPED_TRACE(name);
        // RSA without padding takes a block of exactly this length, so a wrongly built row must
        // stop the test here.
        ASSERT_EQ(b.size(), k);
        const std::string ciphertext = rsa_raw(k_public_a, b, RSA_NO_PADDING);
        const auto text = qf::decrypt_value(key.get(), ciphertext);
        // Only acceptance is compared. The decrypted message itself is not looked at in this test.
        EXPECT_EQ(text.has_value(), accepted);
        EXPECT_EQ(failure_of([&] { qf::decrypt_text(k_secret_a, qf::encode_base64(ciphertext)); }).empty(), accepted);
        // OpenSSL keeps errors in a queue for each thread. A leftover entry could later be taken
        // for the cause of some unrelated failure, so refusals must clear it too.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(ValueCipher, AnyWellFormedUtf8MessageDecryptsAndNothingElse) {
    // Contains sequences of two, three and four bytes, next to plain ASCII.
    const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E";
    EXPECT_EQ(qf::decrypt_text(k_secret_a, value_of_bytes(utf8)), utf8);
    // In order: a byte that UTF-8 never uses, a sequence cut off after its first byte, an encoded
    // surrogate, and an overlong form of '/'.
    for (const std::string bad : {"\xFF", "abc\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        EXPECT_EQ(failure_of([&] { qf::decrypt_text(k_secret_a, value_of_bytes(bad)); }),
                  "cannot decrypt the value: it is not a value encrypted for private key '" + k_secret_a +
                      "', or it is damaged");
    }
}

TEST(ValueCipher, EveryFaultOfAValueGivesTheSameMessage) {
    // Bad padding and a plain text that is not UTF-8 must not be told apart: that would be a padding oracle.
    const std::string message =
        "cannot decrypt the value: it is not a value encrypted for private key '" + k_secret_a + "', or it is damaged";
    // The rows reach from text that is not Base64 to a block that decrypts properly but holds an
    // invalid character. All of them are compared with the one string above.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"not Base64", "Zm9vYmE"},
        {"too short", qf::encode_base64(std::string(511, '\x01'))},
        {"not below the modulus", qf::encode_base64(std::string(512, '\xFF'))},
        {"bad padding", qf::encrypt_text(test_data("pair_b/public.qfp"), "x", {})},
        {"not UTF-8", value_of_bytes("\xFF")},
    };
    for (const auto& [name, value] : faults) {
        EXPECT_EQ(failure_of([&] { qf::decrypt_text(k_secret_a, value); }), message) << name;
    }
}

TEST(ValueCipher, CellStepsReturnNothingOnFailureAndLeaveNoOpensslError) {
    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    // Holds no private part, so decrypting with it must give an empty result like any other
    // refusal.
    const qf::PkeyPtr public_only = qf::read_pkcs1_pem(k_public_a, qf::KeyPart::public_key);
    const std::string value = qf::encrypt_text(k_public_a, "cell", {});
    // The space and line feed around the value are trimmed by decode_value, so a cell's text can
    // be passed in as it stands.
    const std::string ciphertext = *qf::decode_value(" " + value + "\n");
    EXPECT_EQ(qf::decrypt_value(key.get(), ciphertext), "cell");

    EXPECT_EQ(qf::decode_value("Zm9vYmE"), std::nullopt);
    // "1234" decodes to three bytes, so successful decoding does not yet mark a cell as an
    // encrypted value. Those same bytes are the first refused row below, where decrypt_value turns
    // them down.
    EXPECT_EQ(qf::decode_value("1234"), std::string("\xD7\x6D\xF8", 3));  // plain cells can be Base64
    const std::vector<std::pair<EVP_PKEY*, std::string>> refused = {
        {key.get(), "\xD7\x6D\xF8"},
        {key.get(), *qf::decode_value(qf::encrypt_text(test_data("pair_b/public.qfp"), "cell", {}))},
        {key.get(), std::string(512, '\xFF')},
        {public_only.get(), ciphertext},
    };
    for (const auto& [k, bytes] : refused) {
        EXPECT_EQ(qf::decrypt_value(k, bytes), std::nullopt);
        // Checked after each call, so a leftover error is caught in the round of the row that
        // caused it.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
