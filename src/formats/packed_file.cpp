// The packed file's layout, and the ledger read in pieces for pack.
#include "formats/packed_file.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"
#include "crypto/eax.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace qf {
namespace {

// How many bytes at the end of `bytes` must wait for the next piece: a CR that may begin a
// CR LF pair, or the start of a UTF-8 sequence whose last bytes are still to come.
std::size_t unfinished_tail(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') {
        return 1;
    }
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((b & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for the lead
        }
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::size_t packed_header_bytes(std::size_t k) { return k + k_pack_nonce_bytes + k_eax_tag_bytes; }

LedgerPieces::LedgerPieces(const std::string& ledger_path)
    : path_(ledger_path), file_(FileDescriptor::open(ledger_path, O_RDONLY, "read", "ledger")) {
    // A ledger smaller than a piece gets a buffer of its own size, so that no more memory is
    // faulted in and wiped than it needs; one byte more lets the first piece see the end.
    struct stat st {};
    piece_bytes_ = fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode)
                       ? std::clamp(static_cast<std::size_t>(st.st_size) + 1, k_min_piece_bytes, k_piece_bytes)
                       : k_piece_bytes;
    buffer_.resize(piece_bytes_);
}

LedgerPieces::~LedgerPieces() { wipe(buffer_); }

std::span<char> LedgerPieces::next() {
    std::memmove(buffer_.data(), buffer_.data() + carry_from_, carried_);
    std::size_t filled = carried_;
    bool end = false;
    while (filled < piece_bytes_ && !end) {
        const std::size_t n = file_.read_some(buffer_.data() + filled, piece_bytes_ - filled);
        end = n == 0;
        filled += n;
    }
    const std::size_t keep = end ? 0 : unfinished_tail(std::string_view(buffer_.data(), filled));
    const std::size_t length = filled - keep;
    carry_from_ = length;
    carried_ = keep;

    // One pass finds a fault, or else where the piece ends, and whether it holds a CR.
    const Utf8Scan scan = scan_utf8(std::string_view(buffer_.data(), length));
    const TextPosition at = advanced({scan.lines + 1, scan.column + 1});
    if (scan.invalid != std::string_view::npos) {
        fail("ledger '" + path_ + "' is not valid UTF-8 (line " + std::to_string(at.line) + ", column " +
             std::to_string(at.column) + ")");
    }
    line_ = at.line;
    column_ = at.column;
    const std::size_t size = scan.carriage_return ? normalise_line_ends_in_place(buffer_.data(), length) : length;
    return {buffer_.data(), size};
}

TextPosition LedgerPieces::advanced(TextPosition in_piece) const {
    if (in_piece.line == 1) {
        return {line_, column_ + in_piece.column - 1};
    }
    return {line_ + in_piece.line - 1, in_piece.column};
}

}  // namespace qf
