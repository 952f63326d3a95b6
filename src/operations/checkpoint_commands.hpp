#pragma once
// The checkpoint commands: signkeys, which makes the Ed25519 pair that signs checkpoints, and
// checkpoint, which signs a ledger's current state into <target>.qfc.

#include "common/project.hpp"

#include <cstddef>

namespace qf {

// signkeys: writes a new signing pair; returns whether an old one was replaced.
bool make_signing_key_pair();

// checkpoint: signs the current state of the project's ledger into its checkpoint; returns its
// block count.
std::size_t checkpoint_ledger(const Project& project);

}  // namespace qf
