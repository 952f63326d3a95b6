#pragma once
// The packed ledger <target>.qfk: an RSA-OAEP wrapped AES session key (k bytes, k the modulus's
// length), an EAX nonce and tag, and the ledger's ciphertext to the end of the file; and the
// ledger as pack reads it for encryption.

#include "common/files.hpp"
#include "common/text.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::size_t k_session_key_bytes = 32;
inline constexpr std::size_t k_pack_nonce_bytes = 16;
// RSA-OAEP with SHA-1 carries at most k - 42 bytes, so the session key needs k of at least 74.
inline constexpr std::size_t k_oaep_sha1_overhead = 42;
inline constexpr std::size_t k_min_wrapping_modulus_bytes = k_session_key_bytes + k_oaep_sha1_overhead;

// The length of the header that precedes the ciphertext for a modulus of `k` bytes.
std::size_t packed_header_bytes(std::size_t k);
// Where the nonce and the tag stand in the header.
inline std::size_t packed_nonce_offset(std::size_t k) { return k; }
inline std::size_t packed_tag_offset(std::size_t k) { return k + k_pack_nonce_bytes; }

// The ledger as pack reads it: in pieces of at most 512 KiB, each checked to be UTF-8 and with
// its line ends made LF, so that the file is never held whole. A character, or a CR LF pair, is
// never split between two pieces. Each piece lives in a buffer of the reader's own, which the
// caller may overwrite, until the next call.
class LedgerPieces {
public:
    explicit LedgerPieces(const std::string& ledger_path);
    ~LedgerPieces();
    LedgerPieces(const LedgerPieces&) = delete;
    LedgerPieces& operator=(const LedgerPieces&) = delete;

    // The next piece, or an empty span at the end of the file.
    std::span<char> next();

private:
    // Small enough that the read, the scan, AES-CTR, CMAC and the write of a piece find it in the
    // processor's cache; 1 MiB pieces cost more system time.
    static constexpr std::size_t k_piece_bytes = std::size_t{1} << 19;
    static constexpr std::size_t k_min_piece_bytes = std::size_t{1} << 12;

    // A position within the current piece, as a position within the whole file.
    TextPosition advanced(TextPosition in_piece) const;

    const std::string& path_;
    FileDescriptor file_;
    std::size_t piece_bytes_ = k_piece_bytes;
    std::string buffer_;
    std::size_t carry_from_ = 0;
    std::size_t carried_ = 0;
    std::size_t line_ = 1;    // where the current piece starts in the file
    std::size_t column_ = 1;
};

}  // namespace qf
