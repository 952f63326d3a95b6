// Reading and writing the ledger file: expat builds the flat element tree, and an explicit
// stack writes it back, so neither recurses however deeply the document nests.
#include "ledger/ledger.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

#include <expat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace qf {
namespace {

constexpr std::size_t k_parse_chunk = std::size_t{1} << 20;
constexpr std::size_t k_write_chunk = std::size_t{1} << 20;

static_assert(std::is_same_v<XML_Char, char>, "expat must hand over UTF-8");

using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

struct FdCloser {
    void operator()(const int* fd) const { close(*fd); }
};

// What the expat handlers build, and why one of them stopped the parser.
struct ParseState {
    XML_Parser parser = nullptr;
    Ledger ledger;
    std::vector<std::size_t> open;  // elements whose end tag is still to come, innermost last
    std::string cause;
};

ParseState& state_of(void* user_data) { return *static_cast<ParseState*>(user_data); }

void on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
    ParseState& st = state_of(user_data);
    std::vector<Element>& elements = st.ledger.elements;
    const std::size_t index = elements.size();
    if (!st.open.empty()) {
        elements[st.open.back()].children.push_back(index);
    }
    Element& element = elements.emplace_back();
    element.name = name;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        element.attributes.emplace_back(a[0], a[1]);
    }
    st.open.push_back(index);
}

void on_end(void* user_data, const XML_Char*) { state_of(user_data).open.pop_back(); }

// Character data goes to the open element's text until its first child, then to the tail of its
// last child; comments and processing instructions in between report nothing, so the two sides join.
void on_text(void* user_data, const XML_Char* s, int len) {
    ParseState& st = state_of(user_data);
    if (st.open.empty()) {
        return;
    }
    std::vector<Element>& elements = st.ledger.elements;
    Element& parent = elements[st.open.back()];
    std::string& into = parent.children.empty() ? parent.text : elements[parent.children.back()].tail;
    into.append(s, static_cast<std::size_t>(len));
}

void stop_with(ParseState& st, std::string cause) {
    if (st.cause.empty()) {
        st.cause = std::move(cause);
    }
    XML_StopParser(st.parser, XML_FALSE);
}

// Reached should expat ever let a document through whose entities it cannot see.
void on_skipped_entity(void* user_data, const XML_Char* name, int) {
    stop_with(state_of(user_data), std::string("the entity '") + name + "' is not declared in the file");
}

int on_external_entity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    ParseState& st = state_of(XML_GetUserData(parser));
    if (st.cause.empty()) {
        st.cause = "a reference to an external entity, which is never read,";
    }
    return XML_STATUS_ERROR;
}

// An external document type definition or a parameter entity reference could declare entities
// that the file does not hold; such a document is read only when it says it stands alone.
int on_not_standalone(void* user_data) {
    ParseState& st = state_of(user_data);
    if (st.cause.empty()) {
        st.cause = "a document type declaration that relies on an external subset or parameter entities, "
                   "which are never read,";
    }
    return XML_STATUS_ERROR;
}

ParserPtr make_parser(ParseState& st, const std::string& name) {
    ParserPtr parser(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) {
        fail("cannot parse ledger '" + name + "': out of memory");
    }
    st.parser = parser.get();
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, on_start, on_end);
    XML_SetCharacterDataHandler(st.parser, on_text);
    XML_SetSkippedEntityHandler(st.parser, on_skipped_entity);
    XML_SetExternalEntityRefHandler(st.parser, on_external_entity);
    XML_SetNotStandaloneHandler(st.parser, on_not_standalone);
    if (XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER) == 0) {
        fail("cannot parse ledger '" + name + "': the XML parser refuses to turn off parameter entities");
    }
    return parser;
}

[[noreturn]] void fail_parse(const ParseState& st, const std::string& name) {
    std::string cause = st.cause;
    if (cause.empty()) {
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(st.parser));
        cause = text != nullptr ? text : "unknown XML error";
    }
    // expat counts columns from 0; diagnostics count from 1.
    fail("cannot parse ledger '" + name + "': " + cause + " at line " +
         std::to_string(XML_GetCurrentLineNumber(st.parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(st.parser) + 1));
}

void feed(ParseState& st, const std::string& name, const char* bytes, std::size_t size, bool last) {
    if (XML_Parse(st.parser, bytes, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        fail_parse(st, name);
    }
}

// Bytes that cannot be copied as they are: in texts & < > CR, control characters and everything
// above U+007F; in attribute values also " LF and tab, which a reader would turn into spaces.
constexpr std::array<bool, 256> make_escape_table(bool attribute) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n') || c == '&' ||
                                             c == '<' || c == '>' ||
                                             (attribute && (c == '"' || c == '\t' || c == '\n'));
    }
    return table;
}

constexpr std::array<bool, 256> k_text_escapes = make_escape_table(false);
constexpr std::array<bool, 256> k_attribute_escapes = make_escape_table(true);

// Offset of the first character of a UTF-8 name that expat takes as a name character in a
// document in ISO-8859-1 or UTF-16 but not in one in UTF-8, as a ledger file is written: U+00AA,
// U+00B5 and U+00BA. Such a name reads from a hand-edited file but would not read back.
std::size_t find_unwritable_name_char(std::string_view name) {
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const auto second = static_cast<unsigned char>(name[i + 1]);
        if (static_cast<unsigned char>(name[i]) == 0xC2 && (second == 0xAA || second == 0xB5 || second == 0xBA)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The file being written, or none when serialising into memory.
struct Output {
    std::string bytes;
    AtomicFile* file = nullptr;
    const std::string* filename = nullptr;

    void flush_if_full() {
        if (file != nullptr && bytes.size() >= k_write_chunk) {
            file->write(bytes);
            bytes.clear();
        }
    }

    [[noreturn]] void refuse(const std::string& cause) const {
        fail(filename != nullptr ? "cannot write ledger '" + *filename + "': " + cause
                                 : "cannot serialise ledger: " + cause);
    }

    void append_reference(std::string_view text, std::size_t& i) {
        const std::string_view window = text.substr(i, 4);
        if (find_invalid_utf8(window) == 0) {
            refuse("a text holds bytes that are not UTF-8");
        }
        const char32_t cp = next_code_point(text, i);
        if (cp == 0xFFFE || cp == 0xFFFF) {
            refuse("a text holds " + code_point_name(cp) + ", which a ledger cannot store");
        }
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(cp)).ptr;
        bytes.append("&#").append(digits, end).push_back(';');
    }

    // Copies `text` in runs, stopping only at the bytes that the table marks.
    void append_escaped(std::string_view text, const std::array<bool, 256>& escapes) {
        std::size_t run = 0;
        std::size_t i = 0;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (!escapes[c]) {
                ++i;
                continue;
            }
            bytes.append(text.data() + run, i - run);
            switch (c) {
            case '&': bytes.append("&amp;"); ++i; break;
            case '<': bytes.append("&lt;"); ++i; break;
            case '>': bytes.append("&gt;"); ++i; break;
            case '"': bytes.append("&quot;"); ++i; break;
            case '\r': bytes.append("&#13;"); ++i; break;
            case '\n': bytes.append("&#10;"); ++i; break;
            case '\t': bytes.append("&#09;"); ++i; break;
            default:
                if (c < 0x80) {
                    refuse("a text holds " + code_point_name(c) + ", which a ledger cannot store");
                }
                append_reference(text, i);
            }
            run = i;
        }
        bytes.append(text.data() + run, text.size() - run);
    }

    // Names cannot be escaped; refuses one that would not read back from the UTF-8 file.
    void append_name(std::string_view name) {
        const std::size_t at = find_unwritable_name_char(name);
        if (at != std::string_view::npos) {
            std::size_t i = at;
            refuse("the name '" + std::string(name) + "' holds " + code_point_name(next_code_point(name, i)) +
                   ", which a ledger file cannot carry in a name");
        }
        bytes.append(name);
    }

    // Writes the start tag; false when the element was written whole as an empty-element tag.
    bool open_element(const Element& element) {
        bytes.push_back('<');
        append_name(element.name);
        for (const auto& [name, value] : element.attributes) {
            bytes.push_back(' ');
            append_name(name);
            bytes.append("=\"");
            append_escaped(value, k_attribute_escapes);
            bytes.push_back('"');
        }
        if (element.text.empty() && element.children.empty()) {
            bytes.append(" />");
            return false;
        }
        bytes.push_back('>');
        append_escaped(element.text, k_text_escapes);
        return true;
    }

    void close_element(const Element& element) {
        bytes.append("</");
        bytes.append(element.name);
        bytes.push_back('>');
    }

    void write_document(const Ledger& ledger) {
        const std::vector<Element>& elements = ledger.elements;
        if (elements.empty()) {
            refuse("the document has no root element");
        }
        // Each entry: an element whose start tag is written, and how many of its children are.
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        if (open_element(elements[0])) {
            stack.emplace_back(0, 0);
        }
        while (!stack.empty()) {
            const std::size_t index = stack.back().first;
            const Element& element = elements[index];
            if (stack.back().second < element.children.size()) {
                const std::size_t child = element.children[stack.back().second++];
                if (open_element(elements[child])) {
                    stack.emplace_back(child, 0);
                } else {
                    append_escaped(elements[child].tail, k_text_escapes);
                }
            } else {
                close_element(element);
                stack.pop_back();
                if (!stack.empty()) {
                    append_escaped(element.tail, k_text_escapes);
                }
            }
            flush_if_full();
        }
    }
};

}  // namespace

std::string code_point_name(char32_t cp) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(cp), 16).ptr;
    std::string name = "U+";
    name.append(end - digits < 4 ? static_cast<std::size_t>(4 - (end - digits)) : 0, '0');
    for (const char* c = digits; c != end; ++c) {
        name.push_back(*c >= 'a' ? static_cast<char>(*c - 'a' + 'A') : *c);
    }
    return name;
}

std::size_t find_unstorable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return i;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            return i;
        }
    }
    return std::string_view::npos;
}

Ledger parse_ledger(std::string_view bytes, const std::string& name) {
    ParseState st;
    const ParserPtr parser = make_parser(st, name);
    do {
        const std::string_view chunk = bytes.substr(0, k_parse_chunk);
        bytes.remove_prefix(chunk.size());
        feed(st, name, chunk.data(), chunk.size(), bytes.empty());
    } while (!bytes.empty());
    return std::move(st.ledger);
}

Ledger read_ledger(const std::string& ledger_filename) {
    const int fd = open(ledger_filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno("read ledger", ledger_filename, errno);
    }
    const std::unique_ptr<const int, FdCloser> closer(&fd);
    ParseState st;
    const ParserPtr parser = make_parser(st, ledger_filename);
    // expat parses straight out of its own buffer, so the file is never held whole as bytes.
    for (;;) {
        void* buffer = XML_GetBuffer(st.parser, static_cast<int>(k_parse_chunk));
        if (buffer == nullptr) {
            fail_parse(st, ledger_filename);
        }
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer, k_parse_chunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail_errno("read ledger", ledger_filename, errno);
        }
        if (XML_ParseBuffer(st.parser, static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            fail_parse(st, ledger_filename);
        }
        if (n == 0) {
            return std::move(st.ledger);
        }
    }
}

std::string serialise_ledger(const Ledger& ledger) {
    Output out;
    out.write_document(ledger);
    return std::move(out.bytes);
}

void write_ledger(const Ledger& ledger, const std::string& filename) {
    AtomicFile file(filename, FileAccess::ordinary, "ledger");
    Output out;
    out.file = &file;
    out.filename = &filename;
    out.bytes.reserve(k_write_chunk + (k_write_chunk >> 2));
    out.write_document(ledger);
    file.write(out.bytes);
    file.commit();
}

}  // namespace qf
