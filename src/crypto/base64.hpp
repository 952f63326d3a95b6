#pragma once
// Base64 with the standard alphabet and '=' padding (RFC 4648): one encoder, a lenient
// decoder for values typed or pasted by people, and a strict decoder for PEM bodies.
// None of them throws, so a pass over many cells can try each one cheaply.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Why a lenient decoding failed.
enum class Base64Fault {
    none,
    not_ascii,           // a character outside ASCII
    incomplete_group,    // the text ends inside a group of one, two or three characters
    data_after_padding,  // an alphabet character after the '=' that closed the last group
};

// Base64 of `bytes`: standard alphabet, '=' padding, no line breaks.
std::string encode_base64(std::string_view bytes);

// The same into `out` (replaced), reusing its memory.
void encode_base64(std::string_view bytes, std::string& out);

// Lenient decoding into `bytes` (replaced). Only ASCII is allowed; characters that are neither in
// the alphabet nor '=' are skipped; a group of two characters is closed by two '=' with no alphabet
// character between them, a group of three by one '='; after the closing '=', only '=' and skipped
// characters may follow, never another alphabet character; every other '=' is skipped. A group of
// one character, or an unclosed group of two or three, at the end fails. Unused low bits of the
// last character are dropped unchecked.
Base64Fault decode_base64_lenient(std::string_view text, std::string& bytes);

// The same, with any fault as nullopt.
std::optional<std::string> decode_base64_lenient(std::string_view text);

// Plain words for a fault, for diagnostics ("holds a character outside ASCII").
const char* describe(Base64Fault fault);

// The bytes of `text` only when it is their one canonical encoding, exactly as encode_base64
// writes it: alphabet characters in groups of four, '=' only as the last group's padding, unused
// low bits zero, nothing else; otherwise nullopt.
std::optional<std::string> decode_base64_canonical(std::string_view text);

// Strict decoding of a PEM body: alphabet characters in complete groups of four, '=' only as the
// padding of the last group, ASCII space, tab, CR and LF ignored; anything else yields nullopt.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace qf
