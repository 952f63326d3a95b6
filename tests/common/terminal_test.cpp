#include "common/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// `cp` in UTF-8.
std::string utf8(char32_t cp) {
    // Shifts bind tighter than & and |, so no further parentheses are needed. U+20AC takes the
    // three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates are not
    // rejected here, so the caller has to leave them out.
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Kept as a separate list so that the expectation does not lean on the code under test. It holds
// twelve characters, the highest being U+2069.
bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

TEST(Printable, EscapesWhatCouldDriveOrReorderATerminal) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // Some literals are split in two because a hex escape takes in all the hex digits that follow:
    // "\x9B31m" would be read as one oversized escape. The shown backslash is not doubled for text
    // that already has one, so printable output cannot be turned back without doubt.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"printable ASCII, the backslash included", " abc~\\x41", " abc~\\x41"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"line feed, carriage return, tab", "1\n2\r3\t", "1\\x0a2\\x0d3\\x09"},
        {"an escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1: first, CSI, last", "\xC2\x80\xC2\x9B" "31m\xC2\x9F", "\\u0080\\u009b31m\\u009f"},
        {"no-break space after the C1 block", "\xC2\xA0", "\xC2\xA0"},
        {"Arabic letter mark", "\xD8\x9C", "\\u061c"},
        {"left-to-right and right-to-left marks", "\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAE" "cba", "\\u202a\\u202ecba"},
        {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},
        {"neighbours of the bidi controls", "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"well-formed characters of every length", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"stray continuation bytes", "\x80\xBF", "\\x80\\xbf"},
        {"bytes never in UTF-8", "\xC0\xC1\xF5\xFE\xFF", "\\xc0\\xc1\\xf5\\xfe\\xff"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three and four bytes", "\xE0\x80\xAF\xF0\x8F\xBF\xBF", "\\xe0\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
        {"overlong C1 control", "\xE0\x82\x9B", "\\xe0\\x82\\x9b"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"sequence cut by the end", "ok\xE2\x82", "ok\\xe2\\x82"},
        {"sequence cut by ASCII", "\xE2\x82" "A\xF0\x9F\x98" "B", "\\xe2\\x82A\\xf0\\x9f\\x98B"},
        {"lead byte before a control", "\xC3\x1b", "\\xc3\\x1b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qf::printable(c.text), c.shown) << c.what;
    }
}

TEST(Printable, EverySingleByteIsKeptOnlyWhenPrintableASCII) {
    for (int byte = 0; byte < 256; ++byte) {
        // A lone byte from 0x80 up is never complete UTF-8, so those bytes are expected in the
        // \xNN form just like the ASCII controls.
        const std::string text(1, static_cast<char>(byte));
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        EXPECT_EQ(qf::printable(text), byte >= 0x20 && byte < 0x7F ? text : std::string(escaped)) << byte;
    }
}

// Every character from U+0080 up: C1 and bidi controls become \uNNNN, all others stay as they are.
TEST(Printable, EveryCharacterBeyondASCIIIsKeptUnlessAHiddenControl) {
    // Counted rather than asserted one by one, so that a widespread fault does not print a million
    // messages.
    std::size_t mismatches = 0;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no well-formed UTF-8; the table above has one as a malformed case.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        const std::string text = utf8(cp);
        std::string expected = text;
        // The loop begins at 0x80, so everything up to 0x9F is a C1 control. Four hex digits
        // suffice for each character escaped here.
        if (cp <= 0x9F || is_bidi_control(cp)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
            expected = escaped;
        }
        // The increment comes before the comparison with 5, so later mismatches are still counted
        // but no longer printed.
        if (qf::printable(text) != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " shown as " << qf::printable(text);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
