// Reading and writing the ledger file: expat builds the flat element tree, and an explicit
// stack writes it back, so neither recurses however deeply the document nests.
#include "formats/ledger.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

#include <expat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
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

// The pass in progress: where its events go, and why it stopped early.
struct ParseState {
    XML_Parser parser = nullptr;
    LedgerEvents* events = nullptr;
    std::size_t depth = 0;         // elements open
    std::string cause;             // set by the parser's own checks
    std::exception_ptr failure;    // thrown by a receiver, rethrown once expat has returned
};

ParseState& state_of(void* user_data) { return *static_cast<ParseState*>(user_data); }

// Receivers may throw, but an exception must not unwind through expat's C frames: it is held
// until expat returns, and no further event is delivered.
template <typename Deliver>
void deliver(ParseState& st, Deliver&& send) {
    if (st.failure) {
        return;
    }
    try {
        send(*st.events);
    } catch (...) {
        st.failure = std::current_exception();
        XML_StopParser(st.parser, XML_FALSE);
    }
}

std::size_t attribute_count(const XML_Char** attributes) {
    std::size_t n = 0;
    while (attributes[n] != nullptr) {
        n += 2;
    }
    return n;
}

void on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
    ParseState& st = state_of(user_data);
    ++st.depth;
    deliver(st, [&](LedgerEvents& events) {
        events.start_element(name, std::span<const char* const>(attributes, attribute_count(attributes)));
    });
}

void on_end(void* user_data, const XML_Char*) {
    ParseState& st = state_of(user_data);
    --st.depth;
    deliver(st, [](LedgerEvents& events) { events.end_element(); });
}

void on_text(void* user_data, const XML_Char* s, int len) {
    ParseState& st = state_of(user_data);
    if (st.depth == 0) {
        return;
    }
    deliver(st, [&](LedgerEvents& events) { events.text(std::string_view(s, static_cast<std::size_t>(len))); });
}

// Builds the flat element tree. Character data goes to the open element's text until its first
// child, then to the tail of its last child; comments and processing instructions in between
// report nothing, so the two sides join.
struct TreeBuilder final : LedgerEvents {
    void start_element(std::string_view name, std::span<const char* const> attributes) override {
        std::vector<Element>& elements = ledger.elements;
        const std::size_t index = elements.size();
        if (!open.empty()) {
            elements[open.back()].children.push_back(index);
        }
        Element& element = elements.emplace_back();
        element.name = name;
        for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
            element.attributes.emplace_back(attributes[i], attributes[i + 1]);
        }
        open.push_back(index);
    }

    void end_element() override { open.pop_back(); }

    void text(std::string_view piece) override {
        std::vector<Element>& elements = ledger.elements;
        Element& parent = elements[open.back()];
        std::string& into = parent.children.empty() ? parent.text : elements[parent.children.back()].tail;
        into.append(piece);
    }

    Ledger ledger;
    std::vector<std::size_t> open;  // elements whose end tag is still to come, innermost last
};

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
    if (st.failure) {
        std::rethrow_exception(st.failure);
    }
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

// Offset of the first byte of `text` at or after `from` that `escapes` marks, or text.size().
std::size_t next_escape(std::string_view text, std::size_t from, const std::array<bool, 256>& escapes) {
    std::size_t i = from;
#if defined(__SSE2__)
    // Texts, which hold nearly all of a ledger's bytes, are scanned sixteen bytes at a time: a
    // byte below 0x20 as a signed number is a control character or one above 0x7F.
    if (&escapes == &k_text_escapes) {
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i line_feed = _mm_set1_epi8('\n');
        const __m128i ampersand = _mm_set1_epi8('&');
        const __m128i less = _mm_set1_epi8('<');
        const __m128i greater = _mm_set1_epi8('>');
        for (; i + 16 <= text.size(); i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, line_feed));
            const __m128i marked =
                _mm_or_si128(_mm_andnot_si128(kept, _mm_cmplt_epi8(v, space)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, ampersand),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater))));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marked));
            if (mask != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(mask));
            }
        }
    }
#endif
    while (i < text.size() && !escapes[static_cast<unsigned char>(text[i])]) {
        ++i;
    }
    return i;
}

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

// The document being written: into memory, or into a ledger file replaced once it is complete.
// The file is created when the first bytes go out, so a ledger that cannot be read leaves no trace.
struct Output {
    Output() = default;
    explicit Output(const std::string& ledger_filename) : filename(&ledger_filename) {
        bytes.reserve(k_write_chunk + (k_write_chunk >> 2));
    }

    std::string bytes;
    const std::string* filename = nullptr;
    std::optional<AtomicFile> file;

    void flush() {
        if (!file) {
            file.emplace(*filename, FileAccess::ordinary, "ledger");
        }
        file->write(bytes);
        bytes.clear();
    }

    void flush_if_full() {
        if (filename != nullptr && bytes.size() >= k_write_chunk) {
            flush();
        }
    }

    void commit() {
        flush();
        file->commit();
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
        for (;;) {
            i = next_escape(text, i, escapes);
            if (i == text.size()) {
                break;
            }
            const auto c = static_cast<unsigned char>(text[i]);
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
            append_attribute(name, value);
        }
        if (element.text.empty() && element.children.empty()) {
            bytes.append(" />");
            return false;
        }
        bytes.push_back('>');
        append_escaped(element.text, k_text_escapes);
        return true;
    }

    // ` name="value"` inside a start tag.
    void append_attribute(std::string_view name, std::string_view value) {
        bytes.push_back(' ');
        append_name(name);
        bytes.append("=\"");
        append_escaped(value, k_attribute_escapes);
        bytes.push_back('"');
    }

    void append_end_tag(std::string_view name) { bytes.append("</").append(name).push_back('>'); }

    // Writes the element `top` with everything inside it, but not its tail.
    void write_document(const Ledger& ledger, std::size_t top) {
        const std::vector<Element>& elements = ledger.elements;
        if (elements.size() <= top) {
            refuse("the document has no root element");
        }
        // Each entry: an element whose start tag is written, and how many of its children are.
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        if (open_element(elements[top])) {
            stack.emplace_back(top, 0);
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
                append_end_tag(element.name);
                stack.pop_back();
                if (!stack.empty()) {
                    append_escaped(element.tail, k_text_escapes);
                }
            }
            flush_if_full();
        }
    }
};


// Writes a document as its events arrive, in the bytes that Output::write_document gives for the
// tree the same events build. An element's start tag stays open until the next event shows whether
// it is empty; character data is gathered up to the next tag and escaped as one text, as the tree
// holds it. The root's end tag waits for finish_with(). A text or name the file cannot carry is
// refused only once the whole document has been read, so that a fault later in the document, or in
// the new block, is reported first, as when the tree is read whole before it is written.
class DocumentCopy final : public LedgerEvents {
public:
    explicit DocumentCopy(Output& output) : out_(output) {}

    void start_element(std::string_view name, std::span<const char* const> attributes) override {
        guarded([&] {
            write_pending_text();
            if (start_open_) {
                out_.bytes.push_back('>');
            }
            out_.bytes.push_back('<');
            out_.append_name(name);
            for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
                out_.append_attribute(attributes[i], attributes[i + 1]);
            }
            start_open_ = true;
            open_.emplace_back(name);
        });
    }

    void end_element() override {
        guarded([&] {
            write_pending_text();
            if (open_.size() == 1) {
                return;
            }
            if (start_open_) {
                out_.bytes.append(" />");
                start_open_ = false;
            } else {
                out_.append_end_tag(open_.back());
            }
            open_.pop_back();
            out_.flush_if_full();
        });
    }

    void text(std::string_view piece) override {
        if (!refused_) {
            pending_text_.append(piece);
        }
    }

    // Appends `block` as the root's last child and closes the root.
    void finish_with(const Block& block) {
        if (refused_) {
            std::rethrow_exception(refused_);
        }
        if (open_.size() != 1) {
            out_.refuse("the document ended inside an element");
        }
        if (start_open_) {
            out_.bytes.push_back('>');
            start_open_ = false;
        }
        Ledger holder;
        holder.elements.emplace_back();
        append_block(holder, block);
        out_.write_document(holder, 1);
        out_.append_end_tag(open_.back());
    }

private:
    template <typename Step>
    void guarded(Step&& step) {
        if (refused_) {
            return;
        }
        try {
            step();
        } catch (const std::runtime_error&) {
            refused_ = std::current_exception();
        }
    }

    void write_pending_text() {
        if (pending_text_.empty()) {
            return;
        }
        if (start_open_) {
            out_.bytes.push_back('>');
            start_open_ = false;
        }
        out_.append_escaped(pending_text_, k_text_escapes);
        pending_text_.clear();
    }

    Output& out_;
    std::vector<std::string> open_;  // names of the elements open, innermost last
    std::string pending_text_;       // character data since the last tag
    bool start_open_ = false;        // the last start tag still lacks its '>' or ' />'
    std::exception_ptr refused_;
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

void parse_ledger(std::string_view bytes, const std::string& name, LedgerEvents& events) {
    ParseState st;
    st.events = &events;
    const ParserPtr parser = make_parser(st, name);
    do {
        const std::string_view chunk = bytes.substr(0, k_parse_chunk);
        bytes.remove_prefix(chunk.size());
        if (XML_Parse(st.parser, chunk.data(), static_cast<int>(chunk.size()), bytes.empty() ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            fail_parse(st, name);
        }
    } while (!bytes.empty());
}

void read_ledger(const std::string& ledger_filename, LedgerEvents& events) {
    const int fd = open(ledger_filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno("read ledger", ledger_filename, errno);
    }
    const std::unique_ptr<const int, FdCloser> closer(&fd);
    ParseState st;
    st.events = &events;
    const ParserPtr parser = make_parser(st, ledger_filename);
    // expat parses straight out of its own buffer, which is used again for every chunk: the file
    // is never held whole, and the memory touched stays small however large the ledger.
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
            return;
        }
    }
}

Ledger parse_ledger(std::string_view bytes, const std::string& name) {
    TreeBuilder tree;
    parse_ledger(bytes, name, tree);
    return std::move(tree.ledger);
}

Ledger read_ledger(const std::string& ledger_filename) {
    TreeBuilder tree;
    read_ledger(ledger_filename, tree);
    return std::move(tree.ledger);
}

std::string serialise_ledger(const Ledger& ledger) {
    Output out;
    out.write_document(ledger, 0);
    return std::move(out.bytes);
}

void write_ledger(const Ledger& ledger, const std::string& filename) {
    Output out(filename);
    out.write_document(ledger, 0);
    out.commit();
}

void append_block_to_ledger(const std::string& ledger_filename, LedgerEvents& observer,
                            const std::function<Block()>& make_block) {
    Output out(ledger_filename);
    DocumentCopy copy(out);
    BothEvents both(copy, observer);
    read_ledger(ledger_filename, both);
    const Block block = make_block();
    copy.finish_with(block);
    out.commit();
}

}  // namespace qf
