// Reading the ledger file: expat reports the document to a receiver as it parses it, from a
// buffer that is reused for every chunk, so that no ledger is ever held whole.
#include "formats/ledger_reader.hpp"

#include "common/error.hpp"
#include "common/files.hpp"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <type_traits>
#include <unordered_map>
#include <unistd.h>

namespace qf {
namespace {

constexpr std::size_t k_parse_chunk = std::size_t{1} << 20;
// Ledgers the tool writes nest three deep; a deeper document is refused before it costs memory.
constexpr std::size_t k_max_depth = 1000;
// expat hands over text a line at a time; runs of pieces are joined up to this size before delivery.
constexpr std::size_t k_text_run = std::size_t{64} << 10;
static_assert(std::is_same_v<XML_Char, char>, "expat must hand over UTF-8");

using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

// The pass in progress: where its events go, and why it stopped early.
struct ParseState {
    XML_Parser parser = nullptr;
    LedgerEvents* events = nullptr;
    std::size_t depth = 0;         // elements open
    std::string cause;             // set by the parser's own checks
    std::exception_ptr failure;    // thrown by a receiver, rethrown once expat has returned
    bool has_doctype = false;      // start tags are then checked for undeclared references
    bool capturing_tag = false;    // the default handler is receiving the current start tag
    std::string raw_tag;
    std::unique_ptr<char[]> text_run = std::make_unique_for_overwrite<char[]>(k_text_run);  // text not yet delivered
    std::size_t text_run_size = 0;
    std::unordered_map<std::string, std::string> entities;  // internal general entities and their texts
    bool stopped = false;          // the receiver is done with the document
};

ParseState& state_of(void* user_data) { return *static_cast<ParseState*>(user_data); }

// Receivers may throw, but an exception must not unwind through expat's C frames: it is held
// until expat returns, and no further event is delivered. Nor is one once the reader's own checks
// have stopped the pass: expat still reports the end of an empty element whose start was refused.
template <typename Deliver>
void deliver(ParseState& st, Deliver&& send) {
    if (st.failure || st.stopped || !st.cause.empty()) {
        return;
    }
    try {
        send(*st.events);
        if (!st.stopped && st.events->done()) {
            st.stopped = true;
            XML_StopParser(st.parser, XML_FALSE);
        }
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

void stop_with(ParseState& st, std::string cause);

// The first reference in `text` to a general entity that the internal subset does not declare,
// directly or through the text of one it does; empty when there is none.
std::string undeclared_reference(const ParseState& st, std::string_view text, std::size_t nesting = 0) {
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        const std::size_t end = text.find(';', amp);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string name(text.substr(amp + 1, end - amp - 1));
        if (name.empty() || name[0] == '#' || name == "lt" || name == "gt" || name == "amp" || name == "apos" ||
            name == "quot") {
            continue;
        }
        const auto found = st.entities.find(name);
        if (found == st.entities.end()) {
            return name;
        }
        // expat itself refuses a recursive entity; the bound only keeps this walk finite.
        if (nesting < 16) {
            if (std::string inner = undeclared_reference(st, found->second, nesting + 1); !inner.empty()) {
                return inner;
            }
        }
    }
    return {};
}

// Once a document has an external subset, which is never read, expat drops references to
// undeclared entities in attribute values without a word; the raw start tag shows them.
bool start_tag_is_sound(ParseState& st) {
    st.raw_tag.clear();
    st.capturing_tag = true;
    XML_DefaultCurrent(st.parser);
    st.capturing_tag = false;
    if (const std::string name = undeclared_reference(st, st.raw_tag); !name.empty()) {
        stop_with(st, "the entity '" + name + "' is not declared in the file");
        return false;
    }
    return true;
}

void deliver_text(ParseState& st, std::string_view text) {
    deliver(st, [&](LedgerEvents& events) { events.text(text); });
}

// Delivers the text received since the last tag, so that the tag's event comes after it.
void flush_text(ParseState& st) {
    if (st.text_run_size != 0) {
        deliver_text(st, std::string_view(st.text_run.get(), st.text_run_size));
        st.text_run_size = 0;
    }
}

void on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
    ParseState& st = state_of(user_data);
    flush_text(st);
    if (++st.depth > k_max_depth) {
        stop_with(st, "elements nested more than " + std::to_string(k_max_depth) + " deep");
        return;
    }
    if (st.has_doctype && !start_tag_is_sound(st)) {
        return;
    }
    // Attributes defaulted by a declaration are not in the file, and are not written back.
    const int specified = XML_GetSpecifiedAttributeCount(st.parser);
    const std::size_t count =
        specified >= 0 ? static_cast<std::size_t>(specified) : attribute_count(attributes);
    deliver(st, [&](LedgerEvents& events) {
        events.start_element(name, std::span<const char* const>(attributes, count));
    });
}

void on_doctype(void* user_data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    state_of(user_data).has_doctype = true;
}

void on_entity_declaration(void* user_data, const XML_Char* name, int is_parameter_entity, const XML_Char* value,
                           int value_length, const XML_Char*, const XML_Char*, const XML_Char*,
                           const XML_Char*) {
    ParseState& st = state_of(user_data);
    if (is_parameter_entity == 0 && value != nullptr) {
        st.entities.try_emplace(name, value, static_cast<std::size_t>(value_length));
    }
}

void on_default(void* user_data, const XML_Char* s, int len) {
    ParseState& st = state_of(user_data);
    if (st.capturing_tag) {
        st.raw_tag.append(s, static_cast<std::size_t>(len));
    }
}

void on_end(void* user_data, const XML_Char*) {
    ParseState& st = state_of(user_data);
    flush_text(st);
    if (st.depth-- > k_max_depth) {
        return;
    }
    deliver(st, [](LedgerEvents& events) { events.end_element(); });
}

void on_text(void* user_data, const XML_Char* s, int len) {
    ParseState& st = state_of(user_data);
    if (st.depth == 0) {
        return;
    }
    const auto size = static_cast<std::size_t>(len);
    if (size > k_text_run - st.text_run_size) {
        flush_text(st);
        if (size >= k_text_run) {
            deliver_text(st, std::string_view(s, size));
            return;
        }
    }
    // Most pieces are a line or the line feed after it.
    if (size == 1) {
        st.text_run[st.text_run_size++] = *s;
    } else {
        std::memcpy(st.text_run.get() + st.text_run_size, s, size);
        st.text_run_size += size;
    }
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
    // A document type declaration with an external subset is read; the subset is not.
    XML_SetStartDoctypeDeclHandler(st.parser, on_doctype);
    XML_SetEntityDeclHandler(st.parser, on_entity_declaration);
    XML_SetDefaultHandlerExpand(st.parser, on_default);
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

}  // namespace

void parse_ledger(std::string_view bytes, const std::string& name, LedgerEvents& events) {
    ParseState st;
    st.events = &events;
    const ParserPtr parser = make_parser(st, name);
    do {
        const std::string_view chunk = bytes.substr(0, k_parse_chunk);
        bytes.remove_prefix(chunk.size());
        if (XML_Parse(st.parser, chunk.data(), static_cast<int>(chunk.size()), bytes.empty() ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            if (st.stopped && !st.failure) {
                return;
            }
            fail_parse(st, name);
        }
    } while (!bytes.empty());
}

void read_ledger(const std::string& ledger_filename, LedgerEvents& events) {
    FileDescriptor file = FileDescriptor::open(ledger_filename, O_RDONLY, "read", "ledger");
    ParseState st;
    st.events = &events;
    const ParserPtr parser = make_parser(st, ledger_filename);
    struct stat info {};
    const std::uint64_t size =
        fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::uint64_t bytes_read = 0;
    events.read_through(bytes_read, size);
    // expat parses straight out of its own buffer, which is used again for every chunk: the file
    // is never held whole, and the memory touched stays small however large the ledger.
    for (;;) {
        void* buffer = XML_GetBuffer(st.parser, static_cast<int>(k_parse_chunk));
        if (buffer == nullptr) {
            fail_parse(st, ledger_filename);
        }
        const std::size_t n = file.read_some(static_cast<char*>(buffer), k_parse_chunk);
        bytes_read += n;
        if (XML_ParseBuffer(st.parser, static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (st.stopped && !st.failure) {
                return;
            }
            fail_parse(st, ledger_filename);
        }
        if (n == 0) {
            return;
        }
        events.read_through(bytes_read, size);
    }
}

struct LedgerFeed::Pass {
    Pass(const std::string& document, LedgerEvents& events) : name(document), parser(make_parser(st, name)) {
        st.events = &events;
    }
    // Parses `bytes`; false once the receiver is done.
    bool parse(std::string_view bytes, bool last) {
        return !done &&
               went_on(XML_Parse(st.parser, bytes.data(), static_cast<int>(bytes.size()), last ? XML_TRUE : XML_FALSE));
    }

    // Parses the first `used` bytes of the parser's buffer; false once the receiver is done.
    bool parse_buffer(std::size_t used) {
        return !done && went_on(XML_ParseBuffer(st.parser, static_cast<int>(used), XML_FALSE));
    }

    // Whether the pass goes on after a parse that returned `status`: false once the receiver is
    // done; a failure is thrown.
    bool went_on(XML_Status status) {
        if (status != XML_STATUS_OK) {
            if (st.stopped && !st.failure) {
                done = true;
                return false;
            }
            fail_parse(st, name);
        }
        return true;
    }

    std::string name;
    ParseState st;
    ParserPtr parser;
    bool done = false;
};

LedgerFeed::LedgerFeed(const std::string& name, LedgerEvents& events) : pass_(std::make_unique<Pass>(name, events)) {}

LedgerFeed::~LedgerFeed() = default;

bool LedgerFeed::feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::string_view chunk = piece.substr(0, k_parse_chunk);
        piece.remove_prefix(chunk.size());
        if (!pass_->parse(chunk, false)) {
            return false;
        }
    }
    return !pass_->done;
}

std::span<char> LedgerFeed::buffer(std::size_t size) {
    size = std::min(size, k_parse_chunk);
    void* space = XML_GetBuffer(pass_->st.parser, static_cast<int>(size));
    if (space == nullptr) {
        fail_parse(pass_->st, pass_->name);
    }
    return std::span<char>(static_cast<char*>(space), size);
}

bool LedgerFeed::parse_buffer(std::size_t used) { return pass_->parse_buffer(used); }

void LedgerFeed::finish() { pass_->parse({}, true); }

namespace {

[[noreturn]] void fail_no_element(std::string_view name, const std::string& ledger_filename) {
    fail("ledger '" + ledger_filename + "' has no <" + std::string(name) + "> element");
}

}  // namespace

void BothEvents::start_element(std::string_view name, std::span<const char* const> attributes) {
    first.start_element(name, attributes);
    second.start_element(name, attributes);
}

void BothEvents::end_element() {
    first.end_element();
    second.end_element();
}

void BothEvents::text(std::string_view piece) {
    first.text(piece);
    second.text(piece);
}

void BothEvents::read_through(std::uint64_t bytes, std::uint64_t size) {
    first.read_through(bytes, size);
    second.read_through(bytes, size);
}

// An element's text is its character data before its first child, so keeping stops at a child's
// start tag; the same string is reused for each match, so only one text is ever held.
void LastText::start_element(std::string_view element, std::span<const char* const>) {
    ++depth;
    if (capture_depth != 0 && depth == capture_depth + 1) {
        capture_depth = 0;
    }
    // The root is not one of its own descendants, so a root of that name is not found.
    if (depth > 1 && element == name) {
        found = true;
        found_text.clear();
        capture_depth = depth;
    }
}

void LastText::end_element() {
    if (depth == capture_depth) {
        capture_depth = 0;
    }
    --depth;
}

void LastText::text(std::string_view piece) {
    if (capture_depth != 0 && depth == capture_depth) {
        found_text.append(piece);
    }
}

const std::string& LastText::require(const std::string& ledger_filename) const {
    if (!found) {
        fail_no_element(name, ledger_filename);
    }
    return found_text;
}

}  // namespace qf
