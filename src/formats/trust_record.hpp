#pragma once
// Trust records: what this user has seen of a checkpointed ledger, kept in the state directory
// where whoever writes the project's directory cannot reach it. One record per ledger, named by
// the ledger's identity (the stored digest of its first block):
//
//   quillfen trust 1
//   identity <64 hex>
//   path <absolute path of the ledger, where last seen>
//   signing-key-sha256 <64 hex: SHA-256 of the pinned key's DER SubjectPublicKeyInfo>
//   blocks <highest block count seen signed>
//   digest <64 hex: the stored digest of that block>
//
// and the judgement of a run's checkpoint against it: strip, roll back and re-key are errors.

#include "common/ossl.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The first line of a record: its format and version.
inline constexpr std::string_view k_trust_record_header = "quillfen trust 1";
// Appended to a ledger's identity to name its record in the state directory.
inline constexpr std::string_view k_trust_record_suffix = ".trust";
// A record longer than this is refused unread.
inline constexpr std::size_t k_max_trust_record_bytes = 8192;

struct TrustRecord {
    std::string identity;            // stored digest of the ledger's first block
    std::string path;                // absolute, links resolved: where the ledger was last seen
    std::string signing_key_sha256;  // the pinned key, as signing_key_sha256() gives it
    std::size_t blocks = 0;          // the highest block count seen signed by the pinned key
    std::string digest;              // the stored digest of block `blocks`
};

// 64 lowercase hexadecimal digits, as a block's digest, a ledger's identity or a key fingerprint.
bool is_sha256_hex(std::string_view text);

// Lowercase hex SHA-256 of the DER SubjectPublicKeyInfo of `key` (public, or the public half of a private key).
std::string signing_key_sha256(EVP_PKEY* key);

// "<identity>.trust"; `identity` must satisfy is_sha256_hex, so no name can leave the directory.
std::string trust_record_filename(std::string_view identity);

// The record's bytes, and the record in bytes named for `identity` (nullopt with `fault` when the
// bytes are not exactly a record of this format and version for that identity).
std::string format_trust_record(const TrustRecord& record);
std::optional<TrustRecord> parse_trust_record(std::string_view bytes, std::string_view identity, std::string& fault);

// A ledger's record as read from the state directory.
struct TrustLookup {
    std::optional<TrustRecord> record;  // nullopt: none yet, or unusable (then `fault` says why)
    std::string fault;                  // "trust record '<file>' is corrupt or foreign: <why>"
    // Identities of other ledgers whose records place them at the same path: what stood here before.
    std::vector<std::string> displaced;
};

// Reads the record of `identity` (is_sha256_hex) and the identities of other ledgers last seen at
// `ledger_path`. A record is read only as a regular file of the caller that others cannot write,
// never through a link nor blocking on a FIFO, and at most k_max_trust_record_bytes; anything else
// is a fault, not a failure. Other records that cannot be read are passed over.
TrustLookup look_up_trust(const std::string& state_directory, const std::string& identity,
                          const std::string& ledger_path);

// Replaces the record's file atomically, owner-only (0600). Fails when something other than a
// regular file stands in its place.
void write_trust_record(const std::string& state_directory, const TrustRecord& record);

// Removes the record of `identity`, if any: the explicit step that forgets a ledger.
void remove_trust_record(const std::string& state_directory, const std::string& identity);

// What this run found of a ledger and its checkpoint.
struct SignedCheckpoint {
    std::string signing_key_sha256;  // the key the checkpoint verified with
    std::size_t blocks = 0;          // the block count it signs
    std::string digest;              // the digest it signs
    std::string chain_digest;        // the ledger's stored digest of block `blocks`; empty when it has fewer
};
struct TrustObservation {
    std::string identity;     // stored digest of the first block (is_sha256_hex)
    std::string ledger_path;  // absolute, links resolved
    bool checkpoint_present = false;         // a checkpoint file stands beside the ledger
    std::optional<SignedCheckpoint> signed_checkpoint;  // when it is there and its signature verified
    // The ledger's stored digest of block `record.blocks`, when the caller read it (empty: unknown,
    // or the ledger has fewer blocks); lets a checkpoint over more blocks be checked to extend the record.
    std::string digest_at_recorded_blocks;
};

enum class FindingKind { error, notice };
struct TrustFinding {
    FindingKind kind;
    std::string text;  // one line, without the "quillfen: " lead
};
struct TrustJudgement {
    std::vector<TrustFinding> findings;
    std::optional<TrustRecord> store;  // the record to write, when it changes
};

// Judges a run's findings against the stored record. Errors: a corrupt or foreign record; another
// ledger last seen at this path; a recorded ledger whose checkpoint is missing, was rolled back to
// fewer blocks or another digest, or is signed by a key other than the pinned one. Otherwise the
// first verified checkpoint pins its key (with a notice) and later ones advance the record. A
// ledger with no record and no checkpoint gets nothing. Nothing is stored after an error.
TrustJudgement judge_trust(const TrustLookup& stored, const TrustObservation& seen);

// The explicit step that changes a ledger's pinned key: the record with `signing_key_sha256`
// pinned, its blocks and digest kept (so the new key's checkpoints must still extend them), and
// a notice naming both keys.
TrustJudgement repin_trust(const TrustRecord& record, const std::string& signing_key_sha256);

}  // namespace qf
