/*
 * Drives the PKCS#1 v1.5 encryption block builder with padding bytes that the tests choose, so its
 * random part becomes predictable. A replayed stream feeds a qf::NonzeroBytes pool,
 * qf::encode_pkcs1_block draws its padding from that pool, and the finished block goes through RSA
 * without further padding. The ciphertext then depends on the block and the key alone and can be
 * compared with published ones. The last test looks at the block's layout directly instead, with a
 * pool that is given no source.
 */
#include "crypto/pkcs1_padding.hpp"

#include "common/ossl.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time, so "a8b3" gives the bytes 0xA8 0xB3. The bound i + 1 < size drops an
// unpaired last digit, and empty input gives an empty string.
std::string unhex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A source that hands out `stream` from its start, then 0xAA bytes, one pool at a time.
qf::ByteSource replay(std::string stream, int* calls = nullptr) {
    // The position sits behind a shared pointer so that copies of the returned callable continue
    // one stream instead of each starting again.
    auto offset = std::make_shared<std::size_t>(0);
    return [stream = std::move(stream), offset, calls](std::span<unsigned char> out) {
        for (unsigned char& b : out) {
            // The filler after the end is not zero, so a pool that asks for more than an example
            // supplies still gets bytes it can keep.
            b = *offset < stream.size() ? static_cast<unsigned char>(stream[*offset]) : 0xAA;
            ++*offset;
        }
        // Counts refills, not bytes. The counter is the caller's and must outlive the source.
        if (calls != nullptr) {
            ++*calls;
        }
    };
}

// The public key (n, 65537).
qf::PkeyPtr public_key(const std::string& modulus) {
    using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
    using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
    const qf::BignumPtr n(BN_bin2bn(qf::bytes_of(modulus), static_cast<int>(modulus.size()), nullptr), &BN_free);
    const qf::BignumPtr e(BN_new(), &BN_free);
    const BldPtr bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    // The null checks stand first, so the calls after them never see a failed allocation.
    if (!n || !e || !bld || BN_set_word(e.get(), 65537) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        throw std::runtime_error("cannot build the key parameters");
    }
    // The builder refers to n and e until this call turns them into parameters, so both numbers
    // must still be alive here.
    const ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    const qf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        throw std::runtime_error("cannot build the key");
    }
    return qf::PkeyPtr(key, &EVP_PKEY_free);
}

// The bare RSA function of `key` applied to `block`.
std::string rsa_bare(EVP_PKEY* key, const std::vector<unsigned char>& block) {
    // With RSA_NO_PADDING the block must be as long as the modulus and, read as a number, smaller
    // than it. The leading 0x00 of a PKCS#1 block ensures the second. The padding mode can be set
    // only after the encrypt operation is initialised.
    const qf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    std::string out(block.size(), '\0');
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, block.data(),
                         block.size()) != 1) {
        throw std::runtime_error("bare RSA failed");
    }
    out.resize(length);
    return out;
}

// RSA Laboratories' published RSAES-PKCS1-v1_5 examples for their 1024-bit key: the message, the
// padding bytes the example drew, and the ciphertext.
const std::string k_modulus = unhex(
    "a8b3b284af8eb50b387034a860f146c4919f318763cd6c5598c8ae4811a1e0abc4c7e0b082d693a5e7fced675cf46685"
    "12772c0cbc64a742c6c630f533c8cc72f62ae833c40bf25842e984bb78bdbf97c0107d55bdb662f5c4e0fab9845cb514"
    "8ef7392dd3aaff93ae1e6b667bb3d4247616d4f5ba10d4cfd226de88d39f16fb");

// The fields other than name are hex text, decoded where they are used. Message and padding
// together make 125 bytes, because three of the block's 128 are fixed: in 1.1 that is 28 + 97, in
// 1.6 it is 7 + 118.
struct Example {
    const char* name;
    const char* message;
    const char* padding;
    const char* ciphertext;
};

const Example k_examples[] = {
    {"1.1",
     "6628194e12073db03ba94cda9ef9532397d50dba79b987004afefe34",
     "017341ae3875d5f87101f8cc4fa9b9bc156bb04628fccdb2f4f11e905bd3a155d376f593bd7304210874eba08a5e22bc"
     "ccb4c9d3882a93a54db022f503d16338b6b7ce16dc7f4bbf9a96b59772d6606e9747c7649bf9e083db981884a954ab3c"
     "6f",
     "50b4c14136bd198c2f3c3ed243fce036e168d56517984a263cd66492b80804f169d210f2b9bdfb48b12f9ea05009c77d"
     "a257cc600ccefe3a6283789d8ea0e607ac58e2690ec4ebc10146e8cbaa5ed4d5cce6fe7b0ff9efc1eabb564dbf498285"
     "f449ee61dd7b42ee5b5892cb90601f30cda07bf26489310bcd23b528ceab3c31"},
    {"1.3",
     "d94ae0832e6445ce42331cb06d531a82b1db4baad30f746dc916df24d4e3c2451fff59a6423eb0e1d02d4fe646cf699d"
     "fd818c6e97b051",
     "dd2d60a5e008ebe1d0be6f60dbc43f2962ef50bfde542bbbe98fedd1feac057e771cf15fc632c8db272e28d29b5793ea"
     "6ab806218c538239b93a935e65d24416ec6c6e99ae04",
     "709c7d2d4598c96065b6588da2f89fa87f062d7241ef6595898f637ada57eae90173f0fb4bf6a91ebd96506907c853da"
     "cf208494be94d313a04185d474a907412effc3e024d07e4d09aa245fbcb130219bfa5de02d4f7e2ec9e62e8ad32dee5f"
     "f4d8e4cfecbc5033a1c2c61c5233ae16192a481d0075bfc7ce028212cd27bebe"},
    {"1.6",
     "26521050844271",
     "3c6a0471daf00b7c2efc9ee88041654f87629007c124322211a5f4ea3c5823857bc8fc7e21c94548b0eebdcff79160e1"
     "12461e40509110cfdc4f0f13c7fb921abac8dfaac21acb0f7b8a13a4b5cca523d5c7ddf70523eb570c59b6c7ae9767e4"
     "ec9a63d1136d10231b401e20e74102848348017a1616",
     "5e514363287de9b380048cc4435d53294ad5941c551a97e13c16dc1398de610dc7337bc6bde578e9e9f56af14454f2e8"
     "31beef3231a85068e8fef72c89e1df1c99430a60f6d94289cfba87b2b432a40b88db61dae088f9ed4e284a2163af65bf"
     "2b43559a5da2aec5bb8f43f92c1b04a5146a65b6e019b4cdd2940c35d9645b2d"},
};

TEST(Pkcs1Padding, BlocksEncryptToThePublishedCiphertexts) {
    const qf::PkeyPtr key = public_key(k_modulus);
    for (const Example& example : k_examples) {
        SCOPED_TRACE(example.name);
        // A new pool for each example makes its padding start at the first byte of that example's
        // stream.
        qf::NonzeroBytes padding(replay(unhex(example.padding)));
        std::vector<unsigned char> block(k_modulus.size());
        qf::encode_pkcs1_block(unhex(example.message), block, padding);
        EXPECT_EQ(rsa_bare(key.get(), block), unhex(example.ciphertext));
    }
}

TEST(Pkcs1Padding, ZerosFromTheSourceAreSkippedAndNoByteIsHandedOutTwice) {
    // The published padding with a zero before every byte still makes the published block.
    const Example& example = k_examples[0];
    std::string spaced;
    for (const char c : unhex(example.padding)) {
        spaced += '\0';
        spaced += c;
    }
    qf::NonzeroBytes padding(replay(spaced));
    std::vector<unsigned char> block(k_modulus.size());
    qf::encode_pkcs1_block(unhex(example.message), block, padding);
    EXPECT_EQ(rsa_bare(public_key(k_modulus).get(), block), unhex(example.ciphertext));

    // Across several refills, pieces of odd sizes put together are the source's stream without its zeros.
    std::string stream;
    // 251 is prime, so i * 7 % 251 is zero just when i is a multiple of 251. That puts 200 zeros
    // among the 50000 bytes and leaves 49800 to hand out.
    for (int i = 0; i < 50000; ++i) {
        stream += static_cast<char>(i * 7 % 251);
    }
    int calls = 0;
    qf::NonzeroBytes pool(replay(stream, &calls));
    std::string taken;
    // The sizes run 1, 6, 31, 156, 781, 915 and so on, and stay between 1 and 997. At most 45996
    // bytes are taken, fewer than the 49800 non-zero ones, so the 0xAA filler never enters the
    // comparison.
    for (std::size_t size = 1; taken.size() < 45000; size = size * 5 % 997 + 1) {
        std::vector<unsigned char> piece(size);
        pool.fill(piece);
        taken.append(piece.begin(), piece.end());
    }
    std::string expected = stream;
    std::erase(expected, '\0');
    expected.resize(taken.size());
    EXPECT_EQ(taken, expected);
    // Fewer calls would mean that the pieces crossed too few refill boundaries for the comparison
    // to say much about them.
    EXPECT_GE(calls, 3);
}

TEST(Pkcs1Padding, TheBlockHoldsMessagesUpToKMinusElevenBytes) {
    qf::NonzeroBytes padding;
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{117}}) {
        SCOPED_TRACE(length);
        const std::string message(length, 'm');
        std::vector<unsigned char> block(128);
        qf::encode_pkcs1_block(message, block, padding);
        // Index of the zero that ends the padding. For 117 message bytes it is 10, which leaves
        // the minimum of eight padding bytes at 2 to 9; for an empty message it is 127, the last
        // byte of the block.
        const std::size_t end_of_padding = 128 - 1 - length;
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        EXPECT_TRUE(std::none_of(block.begin() + 2, block.begin() + static_cast<long>(end_of_padding),
                                 [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(block[end_of_padding], 0x00);
        EXPECT_EQ(std::string(block.begin() + static_cast<long>(end_of_padding) + 1, block.end()), message);
    }
    std::vector<unsigned char> block(128);
    // 118 bytes would leave room for seven padding bytes, one below the minimum.
    EXPECT_THROW(qf::encode_pkcs1_block(std::string(118, 'm'), block, padding), std::runtime_error);
}

}  // namespace
