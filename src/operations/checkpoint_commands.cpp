// checkpoint: a ledger's state signed with the signing key.
#include "operations/checkpoint_commands.hpp"

#include "common/error.hpp"
#include "common/names.hpp"
#include "crypto/signing.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"

#include <optional>

namespace qf {

std::size_t checkpoint_ledger(const Project& project) {
    std::optional<CheckpointKeeper> keeper = open_checkpoint(project);
    if (!keeper) {
        keeper.emplace();
    }
    if (!keeper->key) {
        keeper->key = read_signing_private_key(k_signing_private_key_file);
    }
    const ChainState chain = read_chain(project.ledger, keeper->signed_state.blocks);
    require_extension(*keeper, chain, project);
    if (chain.blocks == 0) {
        fail("cannot sign '" + project.ledger + "': it holds no block");
    }
    write_checkpoint(project, keeper->key.get(), chain.blocks, chain.last_hash);
    return chain.blocks;
}

}  // namespace qf
