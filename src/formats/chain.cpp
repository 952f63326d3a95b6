// The hash chain's digest and timestamp.
#include "formats/chain.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>

namespace qf {
namespace {

// Hashes the texts of a block into one SHA-256 digest and renders a moment as fixed-width style
// UTC text. The constructor feeds the previous hash and a separator, add_csv appends csv bytes,
// and finish adds the comment and datetime, so the calls must come in that order. All of them
// share one OpenSSL context, and an OpenSSL failure throws. The separators are not escaped, so
// find_split_fault tells when the joined text could be divided another way.
constexpr std::string_view k_hash_separator = " | ";

// Indexed by tm_wday and tm_mon, which count from 0 for Sunday and January, so the order of both
// tables matters.
constexpr std::array<const char*, 7> k_weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Expects 0 to 99: 7 gives " 7" with a space as pad and "07" with '0'.
void append_two_digits(std::string& out, int value, char pad) {
    out.push_back(value < 10 ? pad : static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

struct BlockDigest::Context {
    MdCtxPtr md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

    void update(std::string_view part) {
        if (EVP_DigestUpdate(md.get(), part.data(), part.size()) != 1) {
            throw_openssl("SHA-256");
        }
    }
};

BlockDigest::BlockDigest(std::string_view previous_hash) : context_(std::make_unique<Context>()) {
    // Context does not check its allocation, so a null context is caught here before anything uses
    // it.
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
        throw_openssl("SHA-256 set-up");
    }
    context_->update(previous_hash);
    context_->update(k_hash_separator);
}

// Defined where Context is complete, which unique_ptr needs to delete it.
BlockDigest::~BlockDigest() = default;

void BlockDigest::add_csv(std::string_view piece) { context_->update(piece); }

std::string BlockDigest::peek(std::string_view comment, std::string_view datetime) const {
    // What this constructor hashes is discarded, since the copy below replaces the whole digest
    // state.
    BlockDigest copy({});
    if (EVP_MD_CTX_copy_ex(copy.context_->md.get(), context_->md.get()) != 1) {
        throw_openssl("SHA-256");
    }
    return copy.finish(comment, datetime);
}

// Finalising ends the context's use: add_csv, peek or a second finish must not follow.
std::string BlockDigest::finish(std::string_view comment, std::string_view datetime) {
    for (const std::string_view part : std::array<std::string_view, 4>{k_hash_separator, comment, k_hash_separator, datetime}) {
        context_->update(part);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1) {
        throw_openssl("SHA-256");
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0xA3 becomes "a3" and the 32 bytes give 64 characters.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::string hash_block(std::string_view previous_hash, std::string_view csv, std::string_view comment,
                       std::string_view datetime) {
    BlockDigest digest(previous_hash);
    digest.add_csv(csv);
    return digest.finish(comment, datetime);
}

std::string_view find_split_fault(std::string_view comment, std::string_view datetime) {
    // A later field's text may hold its own separator: " | " inside it, or "| " after the one before it.
    constexpr std::string_view leading = k_hash_separator.substr(1);
    if (comment.find(k_hash_separator) != std::string_view::npos) {
        return k_comment_name;
    }
    if (datetime.find(k_hash_separator) != std::string_view::npos) {
        return k_datetime_name;
    }
    // With csv "a", the comment "| b" joins to "a | | b", just as csv "a |" with comment "b" does.
    if (comment.starts_with(leading)) {
        return k_comment_start;
    }
    if (datetime.starts_with(leading)) {
        return k_datetime_start;
    }
    return {};
}

std::string format_utc_timestamp(std::time_t moment) {
    std::tm t{};
    if (gmtime_r(&moment, &t) == nullptr) {
        fail("cannot express the system time as a UTC date");
    }
    std::string text;
    text.reserve(32);
    text.append(k_weekdays[static_cast<std::size_t>(t.tm_wday)]).push_back(' ');
    text.append(k_months[static_cast<std::size_t>(t.tm_mon)]).push_back(' ');
    append_two_digits(text, t.tm_mday, ' ');
    text.push_back(' ');
    append_two_digits(text, t.tm_hour, '0');
    text.push_back(':');
    append_two_digits(text, t.tm_min, '0');
    text.push_back(':');
    append_two_digits(text, t.tm_sec, '0');
    text.push_back(' ');
    char year[24];
    // tm_year counts from 1900, so 125 gives 2025. The sign is written apart from the digits so
    // that zero padding follows it: -5 becomes "-0005".
    const long long y = static_cast<long long>(t.tm_year) + 1900;
    const auto end = std::to_chars(year, year + sizeof year, y < 0 ? -y : y).ptr;
    const std::size_t digits = static_cast<std::size_t>(end - year);
    if (y < 0) {
        text.push_back('-');
    }
    // The test keeps the unsigned subtraction from wrapping for years longer than four digits.
    text.append(digits < 4 ? 4 - digits : 0, '0').append(year, end);
    text.append(" UTC");
    return text;
}

// The system clock, not time(): time() reads the kernel's coarse clock, which names the second
// before for some milliseconds after each second begins.
std::string utc_timestamp() {
    return format_utc_timestamp(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace qf
