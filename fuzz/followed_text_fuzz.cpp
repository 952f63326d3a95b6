// A newer snapshot followed beside an older one as it streams past, on any two texts and any
// split into pieces: the pieces hold the newer text and each ends where one of its records ends,
// and the diff from them (with the older text's records read ahead or not) is the diff of the
// newer text whole, or the same failure.
#include "formats/csv.hpp"
#include "formats/followed_text.hpp"
#include "formats/record_diff.hpp"
#include "support/record_diff_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

qf::TextPieces follow(std::string_view older, std::string_view newer, std::uint8_t split) {
    qf::FollowedText followed(older, newer.size());
    // The pieces' lengths cycle through 1 .. split + 1, so that their edges fall everywhere.
    std::size_t n = 1;
    for (std::size_t at = 0; at < newer.size(); at += n) {
        n = std::min<std::size_t>(newer.size() - at, 1 + (at * 7 + split) % (split + 1u));
        followed.add(newer.substr(at, n));
    }
    return followed.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte sets the pieces' lengths; the texts are the rest, split at its first NUL byte.
    const std::uint8_t split = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view older = nul == std::string_view::npos ? rest : rest.substr(0, nul);
    const std::string newer(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

    const std::string whole = qftest::record_diff_text(older, newer);
    qf::TextPieces pieces = follow(older, newer, split);
    // Every piece ends where a record of the whole text ends.
    std::string joined;
    std::size_t record_end = 0;
    for (const std::string_view piece : pieces.pieces) {
        joined += piece;
        if (joined.size() > newer.size()) {
            std::abort();
        }
        while (record_end < joined.size()) {
            record_end = qf::csv_record_end(newer, record_end);
        }
        if (record_end != joined.size()) {
            std::abort();
        }
    }
    if (joined != newer || pieces.size != newer.size() || qftest::record_diff_text(older, pieces) != whole) {
        std::abort();
    }
    qf::TextPieces again = follow(older, newer, split);
    const qf::RecordsAhead ahead = qf::read_records_ahead(older, "older");
    if (qftest::record_diff_text(older, again, &ahead) != whole) {
        std::abort();
    }
    return 0;
}
