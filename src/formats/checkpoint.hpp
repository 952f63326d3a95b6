#pragma once
// The signed checkpoint <target>.qfc: a signed note over a ledger's block count and last digest,
// its text, how it is read and checked against a trusted key, whether a chain holds what it
// signs, and how update and checkpoint sign a new one.

#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/project.hpp"
#include "formats/chain_walk.hpp"
#include "formats/report.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// The name under which checkpoints are signed.
inline constexpr std::string_view k_checkpoint_key_name = "quillfen";

// What a checkpoint signs: the ledger it is for, its number of blocks, the stored digest of its
// last block, the UTC time of signing, and the ledger's identity (its first block's stored digest;
// empty in a note written before notes carried it).
struct CheckpointState {
    std::string origin;
    std::size_t blocks = 0;
    std::string digest;
    std::string time;
    std::string identity;
};

// "quillfen ledger <base>", the first line of the project's checkpoint text.
std::string ledger_origin(const Project& project);

// The note's text for `state`, and the state a text holds (nullopt, with `fault`, when malformed).
std::string checkpoint_text(const CheckpointState& state);
std::optional<CheckpointState> parse_checkpoint_text(const std::string& text, std::string& fault);

// Whether the project has a checkpoint file.
bool has_checkpoint(const Project& project);

// A checkpoint as validate, log and unpack read it: the state it signs when it verifies, else why not.
struct CheckpointReading {
    std::optional<CheckpointState> state;
    std::string fault;       // a notice when state is nullopt
    std::string key_sha256;  // the trusted key, as signing_key_sha256 gives it, when the note verified
    std::string key_warning;  // trusted_key_warning of the trusted key, which judge_checkpoint adds
    std::optional<std::uint32_t> note_key_id = {};  // the key id of the note's first signature by k_checkpoint_key_name
};

// A warning (one line, without the program's prefix) when users other than the caller can change
// the trusted key file at `path`, or replace it in its directory; else empty.
std::string trusted_key_warning(const std::string& path);

// Reads the project's checkpoint and checks it against the trusted public key; nullopt when the
// project has none. Fails (a run-ending failure) only when the trusted key cannot be loaded.
std::optional<CheckpointReading> read_checkpoint(const Project& project, const std::string& trusted_key);

// Why the chain does not hold the state that the checkpoint signs (a notice), or nullopt when it
// holds: at least that many blocks, none of them bad, the last of them with the signed digest.
// `chain` need only have been read up to the signed block, watching it.
std::optional<std::string> checkpoint_fault(const CheckpointState& signed_state, const ChainState& chain,
                                            const Project& project);

// The one judgement of a checkpoint against a chain read watching its signed block: the errors it
// adds (0 or 1), with a notice for a failure and one for blocks that it does not cover.
int judge_checkpoint(const CheckpointReading& reading, const ChainState& chain, const Project& project,
                     Notices& notices);

// validate's findings from a pass over the whole chain: its bad blocks; its uncovered elements,
// counted as errors when the project has a checkpoint; and the checkpoint's judgement.
Report judge_ledger(ChainState chain, const std::optional<CheckpointReading>& checkpoint, const Project& project);

// The block a chain is read watching, so that `checkpoint` can be judged against it (0: none).
std::size_t watched_block(const std::optional<CheckpointReading>& checkpoint);

// The checkpoint that update and checkpoint keep current: what it signs now, and the signing key
// when at hand.
struct CheckpointKeeper {
    CheckpointState signed_state;
    PkeyPtr key{nullptr, &EVP_PKEY_free};
};

// Opens the project's checkpoint for update; nullopt when there is none. Fails on a malformed
// note, a signing key that does not load, or a note that the signing key did not sign (unless
// `any_signer`: the key is then being pinned anew and the trust record anchors the history).
std::optional<CheckpointKeeper> open_checkpoint(const Project& project, bool any_signer = false);

// Fails when signing.qfs is at hand and signing.qfp (if any) is not its public half.
void require_matching_signing_pair();

// Fails unless the ledger found by `chain` is sound and holds the state the keeper's note signs.
void require_extension(const CheckpointKeeper& keeper, const ChainState& chain, const Project& project);

// The checkpoint file signing that state, of the ledger whose first block stores `identity`,
// written in full but not yet in place.
std::unique_ptr<AtomicFile> prepare_checkpoint(const Project& project, EVP_PKEY* key, std::size_t blocks,
                                               const std::string& digest, const std::string& identity);

// Signs the state of `blocks` blocks whose last stored digest is `digest`, of the ledger whose first
// block stores `identity`, into the checkpoint file.
void write_checkpoint(const Project& project, EVP_PKEY* key, std::size_t blocks, const std::string& digest,
                      const std::string& identity);

}  // namespace qf
