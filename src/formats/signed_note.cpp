// The signed-note text format and its Ed25519 signatures.
#include "formats/signed_note.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/signing.hpp"

#include <openssl/sha.h>

#include <array>

namespace qf {
namespace {

// Parses, writes, signs and checks notes made of a text, a blank line and signature lines. Parsing
// and formatting are inverses for a well-formed note, and sign_note relies on this by parsing its
// own output before returning it. A key id ties a signature line to one key under one name:
// signing computes and stores it, verification recomputes it to pick the line to check. The
// functions share no state; malformed input is reported through `fault`, while a note that cannot
// be signed goes to fail().
constexpr std::string_view k_signature_prefix = "\xE2\x80\x94 ";  // em dash U+2014, space
constexpr char k_ed25519_type = 0x01;

// The code points with Unicode's White_Space property; zero-width ones such as U+200B are not
// among them.
bool is_unicode_space(char32_t cp) {
    return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Parses one line (without its newline) "— name base64"; returns false with `fault` set.
bool parse_signature_line(std::string_view line, NoteSignature& out, std::string& fault) {
    if (!line.starts_with(k_signature_prefix)) {
        fault = "a signature line does not begin with an em dash and a space";
        return false;
    }
    line.remove_prefix(k_signature_prefix.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        fault = "a signature line has no space between key name and signature";
        return false;
    }
    const std::string_view name = line.substr(0, space);
    if (!is_valid_key_name(name)) {
        fault = "a signature line has an empty key name or one holding a space or a plus sign";
        return false;
    }
    const std::string_view encoded = line.substr(space + 1);
    std::optional<std::string> bytes;
    // Blanks are refused before decoding, so a line with a third field is a fault whatever the
    // decoder accepts.
    if (encoded.find_first_of(" \t\r") == std::string_view::npos) {
        bytes = decode_base64_strict(encoded);
    }
    // Five bytes are the four of the key id and at least one of signature. The Ed25519 length is
    // left to verify_note, so a note may also carry signatures of other sizes.
    if (!bytes || bytes->size() < 5) {
        fault = "a signature of key '" + std::string(name) + "' is not the Base64 of a key id and a signature";
        return false;
    }
    out.key_name = std::string(name);
    out.key_id = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Big-endian: bytes 01 02 03 04 give 0x01020304. Without the cast, a byte from 0x80 up
        // could be sign-extended and overwrite the higher bits.
        out.key_id = out.key_id << 8 | static_cast<unsigned char>((*bytes)[i]);
    }
    out.signature = bytes->substr(4);
    return true;
}

}  // namespace

bool is_valid_key_name(std::string_view name) {
    if (name.empty() || !is_valid_utf8(name)) {
        return false;
    }
    for (std::size_t pos = 0; pos < name.size();) {
        // The loop has no step of its own: next_code_point moves `pos` on, and needs the UTF-8
        // check above to have passed.
        const char32_t cp = next_code_point(name, pos);
        if (cp == U'+' || is_unicode_space(cp)) {
            return false;
        }
    }
    return true;
}

std::optional<SignedNote> parse_signed_note(std::string_view bytes, std::string& fault) {
    if (bytes.size() > k_max_note_bytes) {
        fault = "it is longer than " + std::to_string(k_max_note_bytes) + " bytes";
        return std::nullopt;
    }
    if (const std::size_t bad = find_invalid_utf8(bytes); bad != std::string_view::npos) {
        fault = "it is not valid UTF-8 (byte " + std::to_string(bad + 1) + ")";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // As a signed char, the bytes of the em dash would be negative and count as control
        // characters.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 && c != '\n') {
            fault = "it holds the control character " + code_point_name(c);
            return std::nullopt;
        }
    }
    // The signature loop below depends on this: each line it takes has a newline to find.
    if (!bytes.ends_with('\n')) {
        fault = "it does not end in a newline";
        return std::nullopt;
    }
    // The text ends at the last blank line: its final newline is the one before that line.
    const std::size_t blank = bytes.rfind("\n\n");
    if (blank == std::string_view::npos) {
        fault = "it has no blank line before its signatures";
        return std::nullopt;
    }
    SignedNote note;
    // In "hi\n\n" followed by signatures, `blank` is 2: the text is "hi\n" and the signatures
    // start at 4. Taking the last blank line lets the text hold blank lines itself.
    note.text = std::string(bytes.substr(0, blank + 1));
    std::string_view rest = bytes.substr(blank + 2);
    if (rest.empty()) {
        fault = "it has no signature line";
        return std::nullopt;
    }
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (note.signatures.size() == k_max_note_signatures) {
            fault = "it has more than " + std::to_string(k_max_note_signatures) + " signatures";
            return std::nullopt;
        }
        NoteSignature signature;
        if (!parse_signature_line(rest.substr(0, end), signature, fault)) {
            return std::nullopt;
        }
        note.signatures.push_back(std::move(signature));
        rest.remove_prefix(end + 1);
    }
    return note;
}

std::string format_signed_note(const SignedNote& note) {
    std::string out = note.text;
    out.push_back('\n');
    for (const NoteSignature& signature : note.signatures) {
        std::string bytes(4, '\0');
        for (std::size_t i = 0; i < 4; ++i) {
            // Shifts of 24, 16, 8 and 0 write the highest byte first, as parse_signature_line
            // reads it.
            bytes[i] = static_cast<char>(signature.key_id >> (24 - 8 * i) & 0xFF);
        }
        bytes.append(signature.signature);
        out.append(k_signature_prefix).append(signature.key_name).append(" ").append(encode_base64(bytes));
        out.push_back('\n');
    }
    return out;
}

// The name is hashed too, so the same key under another name has another id.
std::uint32_t ed25519_key_id(std::string_view key_name, std::string_view public_bytes) {
    std::string input(key_name);
    input.push_back('\n');
    input.push_back(k_ed25519_type);
    input.append(public_bytes);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
           static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
}

SignedNote sign_note(std::string text, std::string_view key_name, EVP_PKEY* private_key) {
    std::string fault;
    if (!is_valid_key_name(key_name)) {
        fail("cannot sign a note: the key name '" + std::string(key_name) + "' is not valid");
    }
    SignedNote note;
    // The signature covers the text with its final newline but not the blank line, and is made
    // before `text` is moved from.
    note.signatures.push_back({std::string(key_name), ed25519_key_id(key_name, ed25519_public_bytes(private_key)),
                               ed25519_sign(private_key, text)});
    note.text = std::move(text);
    // What is signed must read back as the same note.
    const std::optional<SignedNote> back = parse_signed_note(format_signed_note(note), fault);
    // A text without a final newline yields no blank line of its own, so parsing either fails or
    // splits at an earlier blank line and returns a shorter text.
    if (!back || back->text != note.text) {
        fail("cannot sign a note: " + (back ? std::string("its text does not read back whole") : fault));
    }
    return note;
}

NoteVerdict verify_note(const SignedNote& note, std::string_view key_name, EVP_PKEY* public_key) {
    const std::uint32_t id = ed25519_key_id(key_name, ed25519_public_bytes(public_key));
    for (const NoteSignature& signature : note.signatures) {
        // Name and id must both match. The first such line settles the verdict, so a later good
        // signature does not rescue a bad one.
        if (signature.key_name == key_name && signature.key_id == id) {
            return signature.signature.size() == k_ed25519_signature_bytes &&
                           ed25519_verify(public_key, note.text, signature.signature)
                       ? NoteVerdict::verified
                       : NoteVerdict::bad_signature;
        }
    }
    return NoteVerdict::unknown_key;
}

}  // namespace qf
