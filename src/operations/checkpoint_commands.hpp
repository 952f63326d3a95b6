#pragma once
// The checkpoint command: signs a ledger's current state into <target>.qfc.

#include "common/project.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/report.hpp"

#include <cstddef>

namespace qf {

// What checkpoint did: the block count it signed, and its lines for standard error.
struct CheckpointResult {
    std::size_t blocks = 0;
    Notices notices;
};

// checkpoint: signs the current state of the project's ledger into its checkpoint. Blocks that no
// checkpoint this user checked has covered are signed only with `accept` (a ledger with neither a
// checkpoint nor a trust record excepted: its first checkpoint is where trust starts). With
// `store.repin`, signing.qfs's key is pinned in place of the recorded one and ledgers last seen at
// this path are forgotten; the recorded history must still be extended.
CheckpointResult checkpoint_ledger(const Project& project, const TrustStore& store = {}, bool accept = false);

}  // namespace qf
