#pragma once
// Signed checkpoints: <target>.qfc, a signed note over a ledger's block count and last digest,
// signed with the Ed25519 pair of signkeys; and the commands signkeys and checkpoint.

#include "common/ossl.hpp"
#include "operations/ledger_commands.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace qf {

// The name under which checkpoints are signed.
inline constexpr std::string_view k_checkpoint_key_name = "quillfen";

// What a checkpoint signs: the ledger it is for, its number of blocks, the stored digest of its
// last block, and the UTC time of signing.
struct CheckpointState {
    std::string origin;
    std::size_t blocks = 0;
    std::string digest;
    std::string time;
};

// The checkpoint file of a ledger: demo.qfl -> demo.qfc.
std::string checkpoint_filename(const std::string& ledger_filename);

// Whether the ledger has a checkpoint file beside it.
bool has_checkpoint(const std::string& ledger_filename);

// "quillfen ledger <name>", the name being the ledger file's name without directory and suffix.
std::string ledger_origin(const std::string& ledger_filename);

// The note's text for `state`, and the state a text holds (nullopt, with `fault`, when malformed).
std::string checkpoint_text(const CheckpointState& state);
std::optional<CheckpointState> parse_checkpoint_text(const std::string& text, std::string& fault);

// A checkpoint as validate and unpack read it: the state it signs when it verifies, else why not.
struct CheckpointReading {
    std::optional<CheckpointState> state;
    std::string fault;  // a line for standard error when state is nullopt
};

// Reads the ledger's checkpoint and checks it against the trusted public key; nullopt when the
// ledger has none. Fails (a run-ending failure) only when the trusted key cannot be loaded.
std::optional<CheckpointReading> read_checkpoint(const std::string& ledger_filename, const std::string& trusted_key);

// The errors a checkpoint adds to what a pass found, with a line in `notices` for each and for
// blocks after the checkpoint's.
int judge_checkpoint(const CheckpointReading& reading, const ChainState& chain, const std::string& ledger_filename,
                     Notices& notices);

// The checkpoint that update keeps current: what it signs now, and the signing key when at hand.
struct CheckpointKeeper {
    std::string ledger_filename;
    CheckpointState signed_state;
    PkeyPtr key{nullptr, &EVP_PKEY_free};
};

// Opens the ledger's checkpoint for update; nullopt when there is none. Fails on a malformed note,
// a signing key that does not load, or a note that the signing key did not sign.
std::optional<CheckpointKeeper> open_checkpoint(const std::string& ledger_filename);

// Fails unless the ledger found by `chain` is sound and holds the state the keeper's note signs.
void require_extension(const CheckpointKeeper& keeper, const ChainState& chain);

// Signs the state of `blocks` blocks whose last stored digest is `digest` into the checkpoint file.
void write_checkpoint(const std::string& ledger_filename, EVP_PKEY* key, std::size_t blocks, const std::string& digest);

// checkpoint: signs the current state of <target>.qfl into <target>.qfc; returns its block count.
std::size_t checkpoint_ledger(const std::string& target);

}  // namespace qf
