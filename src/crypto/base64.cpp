/*
 * Turns bytes into Base64 and back, sorting each character through one 256-entry table into an
 * alphabet value, '=', ignorable or non-ASCII. The lenient and strict decoders gather six-bit
 * values in a 24-bit accumulator and flush it through emit, at four characters or when padding
 * closes a shorter group. The lenient one steps over stray ASCII and names its fault, while the
 * strict one gives up at the first character out of place. Canonical decoding filters the text,
 * decodes it leniently and accepts it only when encoding the result gives the same text back.
 */
#include "crypto/base64.hpp"

#include <array>
#include <cstdint>

namespace qf {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of a byte beyond the 64 alphabet values.
constexpr std::uint8_t k_pad = 64;
constexpr std::uint8_t k_skip = 65;
constexpr std::uint8_t k_foreign = 66;  // not ASCII

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t i = 0; i < 128; ++i) {
        table[i] = k_skip;
    }
    for (std::size_t i = 128; i < 256; ++i) {
        table[i] = k_foreign;
    }
    // Runs after the fill above, so the alphabet's entries replace k_skip. Values stay below 64,
    // which lets callers test for an alphabet character with one comparison.
    for (std::uint8_t v = 0; v < 64; ++v) {
        table[static_cast<unsigned char>(k_alphabet[v])] = v;
    }
    table[static_cast<unsigned char>('=')] = k_pad;
    return table;
}

constexpr std::array<std::uint8_t, 256> k_table = make_table();

std::uint8_t class_of(char c) { return k_table[static_cast<unsigned char>(c)]; }

// Appends the bytes that `count` sextets (2, 3 or 4) packed into the top of `bits` give.
void emit(std::string& out, std::uint32_t bits, int count) {
    out.push_back(static_cast<char>(bits >> 16));
    if (count >= 3) {
        out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    }
    if (count == 4) {
        out.push_back(static_cast<char>(bits & 0xFF));
    }
}

}  // namespace

std::optional<std::string> decode_base64_canonical(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Stops at two, so a third '=' as in "A===" stays in the part checked below and is refused
    // there, its class being 64.
    std::size_t pads = 0;
    while (pads < 2 && text[text.size() - 1 - pads] == '=') {
        ++pads;
    }
    for (std::size_t i = 0; i + pads < text.size(); ++i) {
        if (class_of(text[i]) >= 64) {
            return std::nullopt;
        }
    }
    // "TR==" and "TQ==" both decode to the byte 0x4D, but only "TQ==" is what encoding that byte
    // gives.
    std::optional<std::string> bytes = decode_base64_lenient(text);
    // Unused low bits are dropped when decoding: only the bytes' own encoding is canonical.
    if (!bytes || encode_base64(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    encode_base64(bytes, out);
    return out;
}

void encode_base64(std::string_view bytes, std::string& out) {
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // `bytes` must not view `out`, which is resized before it is read.
    out.resize((bytes.size() + 2) / 3 * 4);
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                   static_cast<unsigned char>(bytes[i + 2]);
        to[0] = k_alphabet[bits >> 18];
        to[1] = k_alphabet[(bits >> 12) & 63];
        to[2] = k_alphabet[(bits >> 6) & 63];
        to[3] = k_alphabet[bits & 63];
        to += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: a lone 0x4D becomes 0x4D0000, sextets 19 and 16, hence
        // "TQ==".
        std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        to[0] = k_alphabet[bits >> 18];
        to[1] = k_alphabet[(bits >> 12) & 63];
        to[2] = rest == 2 ? k_alphabet[(bits >> 6) & 63] : '=';
        to[3] = '=';
    }
}

// On a fault, `bytes` keeps the groups decoded before it, so callers must check the result before
// using them.
Base64Fault decode_base64_lenient(std::string_view text, std::string& bytes) {
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;             // alphabet characters in the current group
    bool half_closed = false;  // a group of two has met its first '='
    bool closed = false;
    for (const char c : text) {
        const std::uint8_t v = class_of(c);
        if (v < 64) {
            if (closed) {
                return Base64Fault::data_after_padding;
            }
            // An alphabet character between two '=' undoes the first one, which is then skipped.
            half_closed = false;
            // The shift runs 18, 12, 6, 0 over a group. Sextets are ORed in, so `bits` must be
            // back at zero when a group starts.
            bits |= static_cast<std::uint32_t>(v) << (18 - 6 * count);
            if (++count == 4) {
                emit(bytes, bits, 4);
                bits = 0;
                count = 0;
            }
        } else if (v == k_pad) {
            if (closed) {
                continue;
            }
            if (count == 3 || (count == 2 && half_closed)) {
                emit(bytes, bits, count);
                closed = true;
            } else if (count == 2) {
                half_closed = true;
            }
        } else if (v == k_foreign) {
            return Base64Fault::not_ascii;
        }
    }
    // Closing leaves `count` at 2 or 3, so `closed` is tested too. Text that ends on a full group
    // needs no '='.
    if (!closed && count != 0) {
        return Base64Fault::incomplete_group;
    }
    return Base64Fault::none;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string bytes;
    if (decode_base64_lenient(text, bytes) != Base64Fault::none) {
        return std::nullopt;
    }
    return bytes;
}

const char* describe(Base64Fault fault) {
    switch (fault) {
    case Base64Fault::none:
        return "is valid Base64";
    case Base64Fault::not_ascii:
        return "holds a character outside ASCII";
    case Base64Fault::incomplete_group:
        return "ends in an incomplete Base64 group";
    case Base64Fault::data_after_padding:
        return "has Base64 characters after its final '='";
    }
    return "is not valid Base64";
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    int pads = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        const std::uint8_t v = class_of(c);
        if (v < 64 && pads == 0) {
            bits |= static_cast<std::uint32_t>(v) << (18 - 6 * count);
            if (++count == 4) {
                emit(bytes, bits, 4);
                bits = 0;
                count = 0;
            }
        } else if (v == k_pad && count + pads >= 2 && count + pads < 4) {
            // Padding may only fill a group that has two or three characters: in "TQ===" the third
            // '=' finds count + pads at 4 and is refused.
            ++pads;
        } else {
            return std::nullopt;
        }
    }
    // Full groups were emitted in the loop, so only a padded group is left to write. Text that is
    // empty or all whitespace gives empty bytes, not nullopt.
    if (pads > 0 && count + pads == 4) {
        emit(bytes, bits, count);
    } else if (count != 0 || pads != 0) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace qf
