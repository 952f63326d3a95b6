/*
 * Checks AES in EAX mode against known answers, then by tampering, by key length and by round
 * trips. Two helpers set the order of calls for most tests: sealing encrypts and then takes the
 * tag, while opening authenticates the ciphertext, verifies the tag and decrypts only after that.
 * Hex strings are turned into raw bytes on the way in and back into upper-case hex for comparison
 * with the vectors.
 */
#include "crypto/eax.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time, so "F7FB" becomes the bytes 0xF7 and 0xFB. An empty string gives no
// bytes, which the vectors with no message or no header rely on.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE0 is negative, and shifting it would index
        // before the start of the digits. As unsigned it splits into 14 and 0, giving "E0".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The two parts of a sealed message, both as raw bytes; the ciphertext is as long as the
// plaintext, since EAX adds no padding.
struct Sealed {
    std::string ciphertext;
    std::string tag;
};

Sealed seal(std::string_view key, std::string_view nonce, std::string_view header, std::string_view plaintext) {
    // The output buffer gets its full size first, because encrypt writes through a bare pointer
    // and cannot grow the string.
    Sealed out{std::string(plaintext.size(), '\0'), {}};
    qf::EaxStream eax(key, nonce, header);
    eax.encrypt(plaintext, out.ciphertext.data());
    // The tag covers the ciphertext, so it is taken after all of it has been produced.
    const qf::EaxTag tag = eax.tag();
    // The length is passed because a tag may contain zero bytes.
    out.tag.assign(reinterpret_cast<const char*>(tag.data()), tag.size());
    return out;
}

// The plaintext, only when the tag verifies; nothing is decrypted before that.
std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view header,
                                std::string_view ciphertext, std::string_view tag) {
    qf::EaxStream eax(key, nonce, header);
    // The whole ciphertext has to go into the authentication before verify can judge the tag.
    eax.authenticate(ciphertext);
    if (!eax.verify(tag)) {
        // An absent value means a refused tag, which keeps it apart from a valid message that is
        // empty.
        return std::nullopt;
    }
    std::string plaintext(ciphertext.size(), '\0');
    eax.decrypt(ciphertext, plaintext.data());
    return plaintext;
}

// One known answer, each field in hex. The key's length selects the AES variant: 32 digits for
// AES-128, 48 for AES-192 and 64 for AES-256.
struct Vector {
    const char* msg;
    const char* key;
    const char* nonce;
    const char* header;
    const char* cipher;  // ciphertext followed by the 16-byte tag
};

// The ten AES-128 vectors published with the EAX mode, then two AES-256 and AES-192 answers from an
// independent implementation (the header is empty in the first, as in a packed ledger).
const std::vector<Vector> k_vectors = {
    {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3", "6BFB914FD07EAE6B",
     "E037830E8389F27B025A2D6527E79D01"},
    {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD", "FA3BFD4806EB53FA",
     "19DD5C4C9331049D0BDAB0277408F67967E5"},
    {"1A47CB4933", "01F74AD64077F2E704C0F60ADA3DD523", "70C3DB4F0D26368400A10ED05D2BFF5E", "234A3463C1264AC6",
     "D851D5BAE03A59F238A23E39199DC9266626C40F80"},
    {"481C9E39B1", "D07CF6CBB7F313BDDE66B727AFD3C5E8", "8408DFFF3C1A2B1292DC199E46B7D617", "33CCE2EABFF5A79D",
     "632A9D131AD4C168A4225D8E1FF755939974A7BEDE"},
    {"40D0C07DA5E4", "35B6D0580005BBC12B0587124557D2C2", "FDB6B06676EEDC5C61D74276E1F8E816", "AEB96EAEBE2970E9",
     "071DFE16C675CB0677E536F73AFE6A14B74EE49844DD"},
    {"4DE3B35C3FC039245BD1FB7D", "BD8E6E11475E60B268784C38C62FEB22", "6EAC5C93072D8E8513F750935E46DA1B",
     "D4482D1CA78DCE0F", "835BB4F15D743E350E728414ABB8644FD6CCB86947C5E10590210A4F"},
    {"8B0A79306C9CE7ED99DAE4F87F8DD61636", "7C77D6E813BED5AC98BAA417477A2E7D", "1A8C98DCD73D38393B2BF1569DEEFC19",
     "65D2017990D62528", "02083E3979DA014812F59F11D52630DA30137327D10649B0AA6E1C181DB617D7F2"},
    {"1BDA122BCE8A8DBAF1877D962B8592DD2D56", "5FFF20CAFAB119CA2FC73549E20F5B0D", "DDE59B97D722156D4D9AFF2BC7559826",
     "54B9F04E6A09189A", "2EC47B2C4954A489AFC7BA4897EDCDAE8CC33B60450599BD02C96382902AEF7F832A"},
    {"6CF36720872B8513F6EAB1A8A44438D5EF11", "A4A4782BCFFD3EC5E7EF6D8C34A56123", "B781FCF2F75FA5A8DE97A9CA48E522EC",
     "899A175897561D7E", "0DE18FD0FDD91E7AF19F1D8EE8733938B1E8E7F6D2231618102FDB7FE55FF1991700"},
    {"CA40D7446E545FFAED3BD12A740A659FFBBB3CEAB7", "8395FCF1E95BEBD697BD010BC766AAC3",
     "22E7ADD93CFC6393C57EC0B3C17D6B44", "126735FCC320D25A",
     "CB8920F87A6C75CFF39627B56E3ED197C552D295A7CFC46AFC253B4652B1AF3795B124AB6E"},
    {"612031372D62797465206D657373616765" /* "a 17-byte message" */,
     "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20", "000102030405060708090A0B0C0D0E0F", "",
     "34812AE709306A42D80692AAC639CCDE18C51947BC972781DBFDB109274359045A"},
    {"", "6465666768696A6B6C6D6E6F707172737475767778797A7B", "F0E0D0C0B0A090807060504030201000", "686561646572",
     "F7F361CC6E0AF7A178605E25538403ED"},
};

// GoogleTest finds this overload by argument lookup and uses it to describe a parameter, instead
// of dumping the bytes of the struct, which are pointers.
void PrintTo(const Vector& v, std::ostream* os) { *os << "msg " << v.msg; }

class EaxVector : public testing::TestWithParam<Vector> {};

TEST_P(EaxVector, EncryptsToThePublishedCiphertextAndTagAndDecryptsBack) {
    const Vector& v = GetParam();
    const std::string key = unhex(v.key), nonce = unhex(v.nonce), header = unhex(v.header), msg = unhex(v.msg);

    const Sealed sealed = seal(key, nonce, header, msg);
    // Joining the two parts matches the layout of the expected value: for the message F7FB, two
    // bytes of ciphertext and then sixteen of tag.
    EXPECT_EQ(hex(sealed.ciphertext + sealed.tag), v.cipher);

    const auto opened = open(key, nonce, header, sealed.ciphertext, sealed.tag);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, msg);
}

INSTANTIATE_TEST_SUITE_P(Known, EaxVector, testing::ValuesIn(k_vectors),
                         [](const testing::TestParamInfo<Vector>& vector_info) {
                             // Counting from 1 names the tests vector_1 to vector_12; test names
                             // may hold only letters, digits and underscores.
                             return "vector_" + std::to_string(vector_info.index + 1);
                         });

// Every single-bit change to any input of the tag, and a tag of the wrong length, is refused.
TEST(EaxTamper, AnyFlippedBitOrCutTagIsRefused) {
    // The tenth vector has no empty field: 16 bytes of nonce, 8 of header, 21 of ciphertext and 16
    // of tag. That makes 61 bytes, so the loop below tries 488 flips.
    const Vector& v = k_vectors[9];
    const std::string key = unhex(v.key), nonce = unhex(v.nonce), header = unhex(v.header);
    const std::string sealed = unhex(v.cipher);
    const std::string ciphertext = sealed.substr(0, sealed.size() - qf::k_eax_tag_bytes);
    const std::string tag = sealed.substr(sealed.size() - qf::k_eax_tag_bytes);
    // The untouched input has to open first, or the refusals below would prove nothing.
    ASSERT_TRUE(open(key, nonce, header, ciphertext, tag).has_value());

    // The index is the field's place in the array of inputs built for each flip, which follows the
    // order of the arguments to open.
    struct Field {
        const char* name;
        std::string value;
        int index;
    };
    const std::vector<Field> fields = {{"nonce", nonce, 0}, {"header", header, 1}, {"ciphertext", ciphertext, 2},
                                       {"tag", tag, 3}};
    for (const Field& field : fields) {
        for (std::size_t bit = 0; bit < field.value.size() * 8; ++bit) {
            // Fresh copies for each flip keep exactly one bit different from the valid input. Bit
            // 13, for example, is in byte 1 under the mask 1 << 5.
            std::string in[4] = {nonce, header, ciphertext, tag};
            in[field.index][bit / 8] = static_cast<char>(in[field.index][bit / 8] ^ (1 << (bit % 8)));
            EXPECT_FALSE(open(key, in[0], in[1], in[2], in[3]).has_value())
                << field.name << " bit " << bit;
        }
    }
    // Changes of length rather than of content; the tag given with them stays the valid one.
    const std::vector<std::pair<std::string, std::string>> reshaped = {
        {"ciphertext cut by one byte", ciphertext.substr(0, ciphertext.size() - 1)},
        {"ciphertext with a byte appended", ciphertext + '\0'},
        {"empty ciphertext", ""},
    };
    for (const auto& [name, changed] : reshaped) {
        EXPECT_FALSE(open(key, nonce, header, changed, tag).has_value()) << name;
    }
    // The first 15 bytes are right, so a comparison over just the bytes supplied would pass. The
    // next line covers the opposite case, a full tag with one byte too many.
    EXPECT_FALSE(open(key, nonce, header, ciphertext, tag.substr(0, 15)).has_value());
    EXPECT_FALSE(open(key, nonce, header, ciphertext, tag + '\0').has_value());
    EXPECT_FALSE(open(key, nonce, header, ciphertext, "").has_value());

    std::string other_key = key;
    other_key[0] = static_cast<char>(other_key[0] ^ 0x80);
    EXPECT_FALSE(open(other_key, nonce, header, ciphertext, tag).has_value());
}

TEST(EaxKeys, OnlyAesKeyLengthsAreAccepted) {
    const std::string nonce(16, 'n');
    // The list holds the neighbours on both sides of 16, 24 and 32, the three AES key sizes, along
    // with the empty key and some lengths far from them.
    for (const std::size_t length : {0, 1, 8, 15, 17, 23, 25, 31, 33, 64}) {
        const std::string key(length, 'k');
        EXPECT_THROW(seal(key, nonce, "", "abc"), std::runtime_error) << length;
        // The tag is made up as well, but a wrong tag gives an empty optional; the exception shows
        // that the key was what got refused.
        EXPECT_THROW((void)open(key, nonce, "", "abc", std::string(16, 't')), std::runtime_error) << length;
    }
}

// Lengths around the AES block, and one that spans many blocks, encrypted in place and apart.
TEST(EaxRoundTrip, Aes256AtBlockBoundariesAndBeyond) {
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The values run from 3 to 220 without wrapping, so all 32 key bytes differ.
        key[i] = static_cast<char>(i * 7 + 3);
    }
    const std::string nonce = unhex("00112233445566778899AABBCCDDEEFF");
    // The last length is 1,048,581, which ends five bytes into a block.
    for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, (1 << 20) + 5}) {
        std::string plaintext(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            // The product alone would repeat every 256 bytes; mixing in the higher part of the
            // index makes later stretches differ, so misplaced blocks would show.
            plaintext[i] = static_cast<char>((i * 131) ^ (i >> 8));
        }
        const Sealed apart = seal(key, nonce, "", plaintext);
        ASSERT_EQ(apart.ciphertext.size(), length);
        // An empty text equals its ciphertext, and a single byte could meet a zero keystream byte
        // by chance. Over 16 bytes such a match is out of the question.
        if (length >= 16) {
            EXPECT_NE(apart.ciphertext, plaintext) << length;
        }

        std::string in_place = plaintext;
        qf::EaxStream eax(key, nonce, "");
        // Input and output are the same buffer here, so each plaintext byte must be read before it
        // is overwritten.
        eax.encrypt(in_place, in_place.data());
        const qf::EaxTag tag = eax.tag();
        EXPECT_EQ(in_place, apart.ciphertext) << length;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()), apart.tag) << length;

        const auto opened = open(key, nonce, "", apart.ciphertext, apart.tag);
        ASSERT_TRUE(opened.has_value()) << length;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
        EXPECT_TRUE(*opened == plaintext) << length;
    }
}

TEST(EaxRoundTrip, NonceAndHeaderChangeTheOutput) {
    const std::string key(32, 'k'), msg = "the same message";
    const Sealed base = seal(key, std::string(16, 'a'), "", msg);
    const Sealed other_nonce = seal(key, std::string(16, 'b'), "", msg);
    const Sealed with_header = seal(key, std::string(16, 'a'), "h", msg);
    // The nonce sets the keystream, so with the same key and message a new one has to change the
    // ciphertext as well as the tag.
    EXPECT_NE(base.ciphertext, other_nonce.ciphertext);
    EXPECT_NE(base.tag, other_nonce.tag);
    // The header enters the tag only.
    EXPECT_EQ(base.ciphertext, with_header.ciphertext);
    EXPECT_NE(base.tag, with_header.tag);
}

}  // namespace
