/*
 * Runs signed notes through parsing, verifying, formatting and signing. A note is a text, a blank
 * line and signature lines, and the inputs below are mostly the valid k_note with one part
 * changed, so that a verdict or fault can be traced to that part. parse_signed_note gives a note
 * or sets a fault text; the parsed note then goes to verify_note, or back through
 * format_signed_note, which must restore the input bytes. Refusals are compared by their exact
 * wording, so a reworded fault has to be changed here too.
 */
#include "formats/signed_note.hpp"

#include "crypto/base64.hpp"
#include "crypto/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The published example note, its verifier key (name, key id, 0x01 || public key) and its signer
// key (0x01 || seed).
const std::string k_text =
    "If you think cryptography is the answer to your problem,\n"
    "then you don't know what your problem is.\n";
// The em dash takes three bytes in UTF-8, so the Base64 begins at offset 17: 3, a space, 12 for
// the name and a space. That number is written out further down, and a name of another length
// would shift it.
const std::string k_signature_line =
    "\xE2\x80\x94 PeterNeumann x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";
// k_text already ends in a newline, so the one added here makes the blank line. Strings at this
// level are built in order of definition, so this one must stay below the two it joins.
const std::string k_note = k_text + "\n" + k_signature_line;
constexpr std::uint32_t k_key_id = 0xc74f20a3;
const std::string k_public = "ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW";
const std::string k_seed = "AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz";

// The example of the format's own document, whose key is not published.
const std::string k_document_note =
    "Ognuno sta solo sul cuor della terra\n"
    "trafitto da un raggio di sole:\n"
    "\n"
    "ed \xC3\xA8 subito sera.\n"
    "\n"
    "\xE2\x80\x94 quasimodo.example/salvatore "
    "NnugSzTjtVAewIS+Z/iJhUPeFDkO/5QQ2i5ddnGITLlC+EhfLW9oJKONrMouFSQU0xMcXxj99ihAQwaqP3ZekRwNtIc=\n";

using qf::decode_base64_strict;

// Drops the type byte, which turns 33 decoded bytes into the 32 of a raw key or seed. Pass valid
// Base64 of at least one byte: the result is dereferenced unchecked, and substr(1) throws on an
// empty string.
std::string raw(const std::string& base64_with_type) { return decode_base64_strict(base64_with_type)->substr(1); }

TEST(SignedNote, ThePublishedExampleVerifiesAndIsReproducedExactly) {
    const qf::PkeyPtr public_key = qf::ed25519_from_public_bytes(raw(k_public));
    EXPECT_EQ(qf::ed25519_key_id("PeterNeumann", raw(k_public)), k_key_id);

    std::string fault;
    const auto note = qf::parse_signed_note(k_note, fault);
    ASSERT_TRUE(note) << fault;
    EXPECT_EQ(note->text, k_text);
    ASSERT_EQ(note->signatures.size(), 1u);
    EXPECT_EQ(note->signatures[0].key_name, "PeterNeumann");
    EXPECT_EQ(note->signatures[0].key_id, k_key_id);
    EXPECT_EQ(qf::verify_note(*note, "PeterNeumann", public_key.get()), qf::NoteVerdict::verified);
    EXPECT_EQ(qf::format_signed_note(*note), k_note);

    // Ed25519 is deterministic: the published signer key signs the text into the same note.
    const qf::PkeyPtr private_key = qf::ed25519_from_seed(raw(k_seed));
    // Shows that the two key constants belong together, so that a mismatch in the next check
    // points at signing or formatting.
    EXPECT_EQ(qf::ed25519_public_bytes(private_key.get()), raw(k_public));
    EXPECT_EQ(qf::format_signed_note(qf::sign_note(k_text, "PeterNeumann", private_key.get())), k_note);
}

TEST(SignedNote, TheDocumentExampleSplitsAtTheLastBlankLine) {
    std::string fault;
    const auto note = qf::parse_signed_note(k_document_note, fault);
    ASSERT_TRUE(note) << fault;
    // The text holds a blank line of its own, so the search asks for one followed by an em dash.
    // The + 1 keeps the newline that ends the text.
    EXPECT_EQ(note->text, k_document_note.substr(0, k_document_note.find("\n\n\xE2\x80\x94") + 1));
    ASSERT_EQ(note->signatures.size(), 1u);
    EXPECT_EQ(note->signatures[0].key_name, "quasimodo.example/salvatore");
    EXPECT_EQ(note->signatures[0].signature.size(), qf::k_ed25519_signature_bytes);
    EXPECT_EQ(qf::format_signed_note(*note), k_document_note);
}

// The key id is derived from name and public key together, so a change of either gives
// unknown_key. bad_signature is kept for a signature whose name and id match but which does not
// fit the text.
TEST(SignedNote, VerdictsForOtherKeysAndAlteredNotes) {
    const qf::PkeyPtr public_key = qf::ed25519_from_public_bytes(raw(k_public));
    const qf::PkeyPtr other = qf::ed25519_from_seed(std::string(32, '\x07'));
    std::string fault;
    struct Case {
        const char* what;
        std::string note;
        std::string name;
        EVP_PKEY* key;
        qf::NoteVerdict verdict;
    };
    std::string altered = k_note;
    // "If you" becomes "If Xou", still printable ASCII, so the note parses and the change is left
    // for verification to find.
    altered[3] = 'X';
    std::string truncated = k_text + "\n\xE2\x80\x94 PeterNeumann " +
                            qf::encode_base64(decode_base64_strict(k_signature_line.substr(17))->substr(0, 40)) + "\n";
    const std::vector<Case> cases = {
        {"the text altered", altered, "PeterNeumann", public_key.get(), qf::NoteVerdict::bad_signature},
        {"the signature cut short", truncated, "PeterNeumann", public_key.get(), qf::NoteVerdict::bad_signature},
        {"another name", k_note, "PeterNeumann2", public_key.get(), qf::NoteVerdict::unknown_key},
        {"another key of the same name", k_note, "PeterNeumann", other.get(), qf::NoteVerdict::unknown_key},
        {"an unknown signature before the known one",
         k_text + "\n\xE2\x80\x94 someone AAAAAAAA\n" + k_signature_line, "PeterNeumann", public_key.get(),
         qf::NoteVerdict::verified},
    };
    for (const Case& c : cases) {
        const auto note = qf::parse_signed_note(c.note, fault);
        ASSERT_TRUE(note) << c.what << ": " << fault;
        EXPECT_EQ(qf::verify_note(*note, c.name, c.key), c.verdict) << c.what;
    }
}

TEST(SignedNote, MalformedNotesAreRefusedWithTheCause) {
    const std::string line = k_signature_line;
    struct Case {
        const char* what;
        std::string note;
        const char* fault;
    };
    // AAAAAAAA decodes to six bytes, more than the four of a key id, so the cases about names
    // carry no second fault; AAAAAA== decodes to exactly four. The "too long" note exceeds the
    // limit by two, the newlines between its filler and the signature line.
    const std::vector<Case> cases = {
        {"empty", "", "it does not end in a newline"},
        {"no final newline", k_note.substr(0, k_note.size() - 1), "it does not end in a newline"},
        {"no blank line", k_text + line, "it has no blank line before its signatures"},
        {"no signature", k_text + "\n", "it has no signature line"},
        {"nothing after the blank line", k_text + "\n\n", "it has no signature line"},
        {"a hyphen for the em dash", k_text + "\n- PeterNeumann AAAAAAAA\n",
         "a signature line does not begin with an em dash and a space"},
        {"no signature after the name", k_text + "\n\xE2\x80\x94 PeterNeumann\n",
         "a signature line has no space between key name and signature"},
        {"a plus in the name", k_text + "\n\xE2\x80\x94 Peter+Neumann AAAAAAAA\n",
         "a signature line has an empty key name or one holding a space or a plus sign"},
        {"a no-break space in the name", k_text + "\n\xE2\x80\x94 Peter\xC2\xA0Neumann AAAAAAAA\n",
         "a signature line has an empty key name or one holding a space or a plus sign"},
        {"not Base64", k_text + "\n\xE2\x80\x94 PeterNeumann AAA*AAAA\n",
         "a signature of key 'PeterNeumann' is not the Base64 of a key id and a signature"},
        {"only a key id", k_text + "\n\xE2\x80\x94 PeterNeumann AAAAAA==\n",
         "a signature of key 'PeterNeumann' is not the Base64 of a key id and a signature"},
        {"a tab", "a\tb\n\n" + line, "it holds the control character U+0009"},
        {"a CR", k_text + "\n" + line.substr(0, line.size() - 1) + "\r\n", "it holds the control character U+000D"},
        {"not UTF-8", "\xFF\n\n" + line, "it is not valid UTF-8 (byte 1)"},
        {"too long", std::string(qf::k_max_note_bytes - line.size(), 'a') + "\n\n" + line,
         "it is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        // Declared anew for each case, so a message left by the previous one cannot pass for this
        // one's.
        std::string fault;
        EXPECT_FALSE(qf::parse_signed_note(c.note, fault)) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
    std::string many = k_text + "\n";
    // The <= adds one line more than the limit, 101 for a limit of 100. At about 110 bytes a line
    // the note stays far below 65536 bytes, so the count is what refuses it.
    for (std::size_t i = 0; i <= qf::k_max_note_signatures; ++i) {
        many += line;
    }
    std::string fault;
    EXPECT_FALSE(qf::parse_signed_note(many, fault));
    EXPECT_EQ(fault, "it has more than 100 signatures");
}

}  // namespace
