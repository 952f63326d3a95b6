// Writing the ledger file: the one writer, fed a document as events, with an exact escaping of
// every text so that it reads back unchanged.
#include "formats/ledger_writer.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/scan.hpp"
#include "common/text.hpp"


#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf {
namespace {

constexpr std::size_t k_write_chunk = std::size_t{1} << 20;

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
    // Texts, which hold nearly all of a ledger's bytes, go by the vector scan.
    if (&escapes == &k_text_escapes) {
        return find_markup_or_control(text, from);
    }
    std::size_t i = from;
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
        if (filename == nullptr) {
            return;
        }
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
        if (filename != nullptr) {
            flush();
            file->commit();
        }
    }

    [[noreturn]] void refuse(const std::string& cause) const {
        fail(filename != nullptr ? "cannot write ledger '" + *filename + "': " + cause
                                 : "cannot serialise ledger: " + cause);
    }

    void append_reference(std::string_view text, std::size_t& i) {
        if (utf8_sequence_length(text, i) == 0) {
            refuse("a text holds bytes that are not UTF-8");
        }
        const char32_t cp = next_code_point(text, i);
        if (cp == 0xFFFE || cp == 0xFFFF) {
            refuse("a text holds " + code_point_name(cp) + ", which a ledger cannot store");
        }
        char reference[16] = {'&', '#'};
        char* end = std::to_chars(reference + 2, reference + sizeof reference - 1, static_cast<unsigned long>(cp)).ptr;
        *end++ = ';';
        bytes.append(reference, end);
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

    // ` name="value"` inside a start tag.
    void append_attribute(std::string_view name, std::string_view value) {
        bytes.push_back(' ');
        append_name(name);
        bytes.append("=\"");
        append_escaped(value, k_attribute_escapes);
        bytes.push_back('"');
    }

    void append_end_tag(std::string_view name) { bytes.append("</").append(name).push_back('>'); }

    // A block's field: start tag, escaped text and end tag, or an empty-element tag for no text.
    void append_field(std::string_view name, std::string_view text) {
        bytes.push_back('<');
        bytes.append(name);
        if (text.empty()) {
            bytes.append(" />");
            return;
        }
        bytes.push_back('>');
        append_escaped(text, k_text_escapes);
        append_end_tag(name);
    }

    // A block's start, up to its csv field's name: whether that field is empty is not yet known.
    void begin_block() {
        bytes.push_back('<');
        bytes.append(k_block_name).append("><").append(k_csv_name);
    }

    // A piece of the csv text, escaped into pieces no larger than a write.
    void append_csv_piece(std::string_view text, bool& started) {
        if (text.empty()) {
            return;
        }
        if (!started) {
            bytes.push_back('>');
            started = true;
        }
        while (!text.empty()) {
            std::size_t cut = std::min(text.size(), k_write_chunk);
            // A character is escaped whole: the cut backs off to the start of one.
            while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            if (cut == 0) {
                cut = text.size();
            }
            append_escaped(text.substr(0, cut), k_text_escapes);
            text.remove_prefix(cut);
            flush_if_full();
        }
    }

    void end_block(bool started, std::string_view comment, std::string_view datetime, std::string_view hash) {
        if (started) {
            append_end_tag(k_csv_name);
        } else {
            bytes.append(" />");
        }
        flush_if_full();
        append_field(k_comment_name, comment);
        append_field(k_datetime_name, datetime);
        append_field(k_hash_name, hash);
        append_end_tag(k_block_name);
    }
};


}  // namespace

// Character data is escaped and written as it comes, in pieces that never split a character. An
// element's start tag stays open until the next event shows whether it is empty.
struct LedgerWriter::State {
    State() = default;
    explicit State(const std::string& ledger_filename) : filename(ledger_filename), out(filename) {}

    std::string filename;
    Output out;
    std::vector<std::string> open;  // names of the elements open, innermost last
    bool start_open = false;        // the last start tag still lacks its '>' or ' />'
    std::exception_ptr refused;
    bool block_csv_started = false;  // a streamed block's csv field has text

    template <typename Step>
    void guarded(Step&& step) {
        if (refused) {
            return;
        }
        try {
            step();
        } catch (const std::runtime_error&) {
            refused = std::current_exception();
        }
    }

    void close_start_tag() {
        if (start_open) {
            out.bytes.push_back('>');
            start_open = false;
        }
    }

    // Ends the innermost open element: an empty-element tag when nothing came inside it.
    void end_innermost() {
        if (start_open) {
            out.bytes.append(" />");
            start_open = false;
        } else {
            out.append_end_tag(open.back());
        }
    }

    void throw_if_refused() {
        if (refused) {
            std::rethrow_exception(refused);
        }
        if (open.size() != 1) {
            out.refuse(open.empty() ? "the document has no root element" : "the document ended inside an element");
        }
    }
};

LedgerWriter::LedgerWriter() : state_(std::make_unique<State>()) {}

LedgerWriter::LedgerWriter(const std::string& ledger_filename) : state_(std::make_unique<State>(ledger_filename)) {
    state_->out.bytes.reserve(k_write_chunk + (k_write_chunk >> 2));
}

LedgerWriter::~LedgerWriter() = default;

void LedgerWriter::start_element(std::string_view name, std::span<const char* const> attributes) {
    State& st = *state_;
    st.guarded([&] {
        st.close_start_tag();
        st.out.bytes.push_back('<');
        st.out.append_name(name);
        for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
            st.out.append_attribute(attributes[i], attributes[i + 1]);
        }
        st.start_open = true;
        st.open.emplace_back(name);
    });
}

void LedgerWriter::end_element() {
    State& st = *state_;
    st.guarded([&] {
        if (st.open.size() == 1) {
            return;
        }
        st.end_innermost();
        st.open.pop_back();
        st.out.flush_if_full();
    });
}

void LedgerWriter::text(std::string_view piece) {
    if (piece.empty()) {
        return;
    }
    State& st = *state_;
    st.guarded([&] {
        st.close_start_tag();
        st.out.append_escaped(piece, k_text_escapes);
        st.out.flush_if_full();
    });
}

void LedgerWriter::append_block(const Block& block) {
    begin_block();
    add_block_csv(block.csv);
    end_block(block.comment, block.datetime, block.hash);
}

// A refusal, of the document or of a piece, is held until end_block(), as append_block() reports it.
void LedgerWriter::begin_block() {
    State& st = *state_;
    st.guarded([&] {
        st.close_start_tag();
        st.out.begin_block();
        st.block_csv_started = false;
    });
}

void LedgerWriter::add_block_csv(std::string_view piece) {
    State& st = *state_;
    st.guarded([&] { st.out.append_csv_piece(piece, st.block_csv_started); });
}

void LedgerWriter::end_block(std::string_view comment, std::string_view datetime, std::string_view hash) {
    State& st = *state_;
    st.throw_if_refused();
    st.out.end_block(st.block_csv_started, comment, datetime, hash);
    st.out.flush_if_full();
}

void LedgerWriter::finish() {
    State& st = *state_;
    st.throw_if_refused();
    st.end_innermost();
    st.out.commit();
}

std::string LedgerWriter::take_bytes() { return std::move(state_->out.bytes); }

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

void append_block_to_ledger(const std::string& ledger_filename, LedgerEvents& observer,
                            const std::function<Block()>& make_block) {
    LedgerWriter copy(ledger_filename);
    BothEvents both(copy, observer);
    read_ledger(ledger_filename, both);
    const Block block = make_block();
    copy.append_block(block);
    copy.finish();
}

void append_streamed_block(const std::string& ledger_filename, LedgerEvents& observer,
                           const std::function<Block(const std::function<void(std::string_view)>&)>& make_block) {
    LedgerWriter copy(ledger_filename);
    BothEvents both(copy, observer);
    read_ledger(ledger_filename, both);
    copy.begin_block();
    const Block block = make_block([&copy](std::string_view piece) { copy.add_block_csv(piece); });
    copy.end_block(block.comment, block.datetime, block.hash);
    copy.finish();
}

void write_new_ledger(const std::string& ledger_filename, const Block& genesis) {
    LedgerWriter writer(ledger_filename);
    writer.start_element(k_root_name, {});
    writer.end_element();
    writer.append_block(genesis);
    writer.finish();
}

}  // namespace qf
