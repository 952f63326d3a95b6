// checkpoint: a ledger's state signed with the signing key.
#include "operations/checkpoint_commands.hpp"

#include "common/error.hpp"
#include "common/names.hpp"
#include "crypto/signing.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"

#include <optional>

namespace qf {

// Judges the ledger twice around the signing decision: first the checkpoint already there against
// the trust record, then the state about to be signed. The checkpoint is written only when both
// pass, and the record is updated last.
CheckpointResult checkpoint_ledger(const Project& project, const TrustStore& store, bool accept) {
    require_matching_signing_pair();
    std::optional<CheckpointKeeper> keeper = open_checkpoint(project, store.repin);
    const bool had_checkpoint = keeper.has_value();
    if (!keeper) {
        keeper.emplace();
    }
    // The private key file is read only when the keeper does not already hold a key.
    if (!keeper->key) {
        keeper->key = read_signing_private_key(k_signing_private_key_file);
    }
    const std::string key_sha256 = signing_key_sha256(keeper->key.get());
    ChainState chain = read_chain(project.ledger, keeper->signed_state.blocks);
    const std::string cause = "cannot sign '" + project.ledger + "'";
    CheckpointResult result;
    if (!store.warning.empty()) {
        result.notices.push_back(store.warning);
    }
    const LedgerTrust trust = look_up_ledger_trust(store, project, chain);
    // With --repin the old note need not verify under the new key, so it vouches for nothing: the
    // trust record alone anchors the history.
    const bool repinning = store.repin;
    std::optional<CheckpointReading> reading;
    if (had_checkpoint) {
        reading = CheckpointReading{};
        if (!repinning) {
            reading->state = keeper->signed_state;
            reading->key_sha256 = key_sha256;
        }
    }
    if (!repinning) {
        require_trust(judge_ledger_trust(trust, chain, reading), cause);
    }
    // With the count at zero, the old checkpoint's block count no longer feeds the extension check
    // or the coverage below.
    if (repinning) {
        keeper->signed_state.blocks = 0;
    }
    require_extension(*keeper, chain, project);
    if (chain.blocks == 0) {
        fail(cause + ": it holds no block");
    }
    const bool first_ever = !had_checkpoint && !trust.lookup.record;
    // With 5 blocks covered and 8 in the chain, signing stops unless `accept` is set; with 8
    // covered it goes ahead without it. A ledger with neither checkpoint nor record skips the
    // test.
    const std::size_t covered = covered_blocks(trust, keeper->signed_state.blocks);
    if (!first_ever && covered < chain.blocks && !accept) {
        fail(cause + ": it would sign " + block_span(covered, chain.blocks) +
             ", which no checkpoint you checked covers; check them ('quillfen log', 'quillfen diff --block N') "
             "and sign them with --accept");
    }
    // The state about to be signed is judged before it is: a recorded history it does not extend stops it.
    std::optional<CheckpointReading> signed_now;
    // A recorded ledger with no checkpoint leaves this empty, so the judgement sees that the
    // checkpoint is absent rather than the one about to be made.
    if (had_checkpoint || !trust.lookup.record) {
        signed_now = CheckpointReading{};
        signed_now->state = CheckpointState{ledger_origin(project), chain.blocks, chain.last_hash, {}, {}};
        signed_now->key_sha256 = key_sha256;
    }
    // The last argument carries the new key's fingerprint only when repinning; otherwise it is
    // empty.
    const TrustJudgement judgement =
        judge_ledger_trust(trust, chain, signed_now, store.repin ? key_sha256 : std::string());
    require_trust(judgement, cause);
    // The checkpoint goes out before keep_trust, so a failed write leaves the trust record as it
    // was.
    write_checkpoint(project, keeper->key.get(), chain.blocks, chain.last_hash, ledger_identity(chain));
    add_trust_findings(judgement, result.notices);
    keep_trust(trust, judgement, store.repin);
    result.blocks = chain.blocks;
    return result;
}

}  // namespace qf
