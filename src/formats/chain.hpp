#pragma once
// The hash chain: a block's four texts, the names and fixed texts of a chain, the block digest
// and the timestamp text.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace qf {

// One block of the chain: four texts.
struct Block {
    std::string csv;
    std::string comment;
    std::string datetime;
    std::string hash;
};

// Names of the elements that make up a chain.
inline constexpr std::string_view k_root_name = "Quillfen";
inline constexpr std::string_view k_block_name = "block";
inline constexpr std::string_view k_csv_name = "csv";
inline constexpr std::string_view k_comment_name = "comment";
inline constexpr std::string_view k_datetime_name = "datetime";
inline constexpr std::string_view k_hash_name = "hash";

// The fixed texts of a chain.
inline constexpr std::string_view k_genesis_previous_hash = "None";
inline constexpr std::string_view k_genesis_snapshot = "Create Your New CSV Content Here";
inline constexpr std::string_view k_genesis_comment = "Quillfen Initialized";
inline constexpr std::string_view k_update_comment = "Quillfen Updated";

// How many characters of a digest a diagnostic shows.
inline constexpr std::size_t k_digest_shown = 12;

// Lowercase hex SHA-256 of "previous | csv | comment | datetime" (separator " | ").
std::string hash_block(std::string_view previous_hash, std::string_view csv, std::string_view comment,
                       std::string_view datetime);

// hash_block taken with the csv text handed over in pieces, so that it is never held whole.
class BlockDigest {
public:
    explicit BlockDigest(std::string_view previous_hash);
    ~BlockDigest();
    BlockDigest(const BlockDigest&) = delete;
    BlockDigest& operator=(const BlockDigest&) = delete;
    // Appends a piece of the csv text.
    void add_csv(std::string_view piece);
    // The digest of the block; the object is spent.
    std::string finish(std::string_view comment, std::string_view datetime);
    // The digest finish would give, leaving the object as it was.
    std::string peek(std::string_view comment, std::string_view datetime) const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The faults of find_split_fault beyond a field's name (which means: that field holds " | ").
inline constexpr std::string_view k_comment_start = "comment start";    // the comment begins with "| "
inline constexpr std::string_view k_datetime_start = "datetime start";  // the datetime begins with "| "

// Why "previous | csv | comment | datetime" with a previous free of spaces (a digest, "None") may
// split another way, whatever the csv: k_comment_name or k_datetime_name when that field holds
// " | ", k_comment_start or k_datetime_start when it begins with "| ", in that order; empty when
// the split is the only one.
std::string_view find_split_fault(std::string_view comment, std::string_view datetime);

// The current UTC time as "Thu Jan  2 03:04:05 2025 UTC" (28 characters), independent of locale and TZ.
std::string utc_timestamp();

// `moment` in the form of utc_timestamp.
std::string format_utc_timestamp(std::time_t moment);

}  // namespace qf
