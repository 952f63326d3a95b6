#include "crypto/value_contexts.hpp"

#include "common/work_pool.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qftest;

namespace {

const std::string k_public_a = test_data("pair_a/public.qfp");
const std::string k_secret_a = test_data("pair_a/secret.qfs");

using Plain = std::optional<std::string>;

// A ciphertext under `key` whose block is not PKCS#1 (type 1 where type 2 is required).
std::string badly_padded(EVP_PKEY* key, char fill) {
    std::string block(qf::modulus_bytes(key), fill);
    block[0] = '\0';
    block[1] = '\x01';
    const qf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    std::string out(block.size(), '\0');
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, qf::bytes_of(block),
                         block.size()) != 1) {
        throw std::runtime_error("raw RSA failed");
    }
    return out;
}

// Ciphertexts of a table's values under pair_a, good ones among every kind of fault, faults in a row too.
std::vector<std::string> mixed_ciphertexts() {
    const qf::PkeyPtr public_a = qf::read_pkcs1_pem(k_public_a, qf::KeyPart::public_key);
    qf::ValueEncryptContext for_a(public_a.get(), k_public_a);
    const std::string longest(for_a.longest_text(), 'L');
    std::vector<std::string> table;
    for (int row = 0; row < 8; ++row) {
        const std::string n = std::to_string(row);
        table.push_back(*qf::decode_value(for_a.encrypt("4111 1111 1111 " + n)));
        table.push_back(*qf::decode_value(for_a.encrypt("caf\xC3\xA9 \xE2\x82\xAC " + n)));
        table.push_back(*qf::decode_value(for_a.encrypt("")));
        table.push_back(*qf::decode_value(for_a.encrypt(longest)));
        table.push_back(*qf::decode_value(for_a.encrypt("\xFF not UTF-8 " + n)));  // fault
        table.push_back(badly_padded(public_a.get(), static_cast<char>('a' + row)));      // fault: padding
        table.push_back(std::string(512, '\xFF'));                                  // fault: not below n
        table.push_back(table.front().substr(1));                                  // fault: length
        table.push_back(*qf::decode_value(for_a.encrypt("after faults " + n)));
    }
    return table;
}

// Decrypts `table` with a pool of `threads` workers, each with its own context on the shared key.
std::vector<Plain> decrypt_on_pool(EVP_PKEY* key, unsigned threads, const std::vector<std::string>& table) {
    std::vector<Plain> plain;
    qf::OrderedPool<qf::ValueDecryptContext, std::string, Plain> pool(
        threads, 4 * threads, [key] { return qf::ValueDecryptContext(key); },
        [](qf::ValueDecryptContext& context, std::string& ciphertext) {
            Plain text = context.decrypt(ciphertext);
            // Each worker's error queue is its own, and stays empty.
            return ERR_peek_error() == 0 ? text : Plain("error queue not empty");
        },
        [&plain](Plain&& text) { plain.push_back(std::move(text)); });
    for (const std::string& ciphertext : table) {
        pool.submit(ciphertext);
    }
    pool.finish();
    return plain;
}

class ValueContextsOnThreads : public testing::TestWithParam<unsigned> {};

TEST_P(ValueContextsOnThreads, DecryptingATableGivesWhatDecryptValueGives) {
    static const std::vector<std::string> table = mixed_ciphertexts();
    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    std::vector<Plain> expected;
    for (const std::string& ciphertext : table) {
        expected.push_back(qf::decrypt_value(key.get(), ciphertext));
    }
    ASSERT_EQ(std::count(expected.begin(), expected.end(), std::nullopt), 4 * 8);
    EXPECT_EQ(decrypt_on_pool(key.get(), GetParam(), table), expected);
}

TEST_P(ValueContextsOnThreads, EncryptingOnThreadsGivesFreshValuesThatDecrypt) {
    const unsigned threads = GetParam();
    const qf::PkeyPtr public_a = qf::read_pkcs1_pem(k_public_a, qf::KeyPart::public_key);
    qf::check_encryption_key(public_a.get(), k_public_a, {});
    std::vector<std::string> values;
    qf::OrderedPool<qf::ValueEncryptContext, std::string, std::string> pool(
        threads, 2 * threads, [&] { return qf::ValueEncryptContext(public_a.get(), k_public_a); },
        [](qf::ValueEncryptContext& context, std::string& text) { return context.encrypt(text); },
        [&values](std::string&& value) { values.push_back(std::move(value)); });
    for (int i = 0; i < 40; ++i) {
        pool.submit(i % 2 == 0 ? "same text" : "text " + std::to_string(i));
    }
    pool.finish();

    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    ASSERT_EQ(values.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(qf::decrypt_value(key.get(), *qf::decode_value(values[i])),
                  i % 2 == 0 ? "same text" : "text " + std::to_string(i));
    }
    // No two threads draw the same padding.
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), values.size());
}

TEST_P(ValueContextsOnThreads, ATextTooLongIsTheFirstFailureAsWithOneEncryptor) {
    const unsigned threads = GetParam();
    const qf::PkeyPtr public_a = qf::read_pkcs1_pem(k_public_a, qf::KeyPart::public_key);
    const std::string too_long(501, 'x');
    std::vector<std::string> texts(30, "fits");
    texts[11] = too_long;
    texts[12] = too_long + "y";
    texts[25] = too_long + "yy";

    qf::ValueEncryptor one(k_public_a, {});
    std::size_t done_by_one = 0;
    const std::string expected = failure_of([&] {
        for (const std::string& text : texts) {
            one.encrypt(text);
            ++done_by_one;
        }
    });
    ASSERT_NE(expected, "");

    std::size_t consumed = 0;
    EXPECT_EQ(failure_of([&] {
                  qf::OrderedPool<qf::ValueEncryptContext, std::string, std::string> pool(
                      threads, 3 * threads, [&] { return qf::ValueEncryptContext(public_a.get(), k_public_a); },
                      [](qf::ValueEncryptContext& context, std::string& text) { return context.encrypt(text); },
                      [&consumed](std::string&&) { ++consumed; });
                  for (const std::string& text : texts) {
                      pool.submit(text);
                  }
                  pool.finish();
              }),
              expected);
    EXPECT_EQ(consumed, done_by_one);
}

INSTANTIATE_TEST_SUITE_P(Workers, ValueContextsOnThreads, testing::Values(1u, 2u, 7u),
                         [](const testing::TestParamInfo<unsigned>& workers) {
                             return std::to_string(workers.param) + "threads";
                         });

TEST(ValueDecryptContext, AKeyThatCannotDecryptDecryptsNothingAndLeavesNoError) {
    const qf::PkeyPtr public_only = qf::read_pkcs1_pem(k_public_a, qf::KeyPart::public_key);
    const qf::PkeyPtr key = qf::read_pkcs1_pem(k_secret_a, qf::KeyPart::private_key);
    const std::string ciphertext = *qf::decode_value(qf::ValueEncryptor(k_public_a, {}).encrypt("cell"));
    ASSERT_EQ(qf::ValueDecryptContext(key.get()).decrypt(ciphertext), "cell");
    for (EVP_PKEY* k : {public_only.get(), static_cast<EVP_PKEY*>(nullptr)}) {
        qf::ValueDecryptContext context(k);
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(context.decrypt(ciphertext), std::nullopt);
        EXPECT_EQ(context.decrypt(ciphertext), qf::decrypt_value(k, ciphertext));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
