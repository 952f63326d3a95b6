#pragma once
// The checkpoint command: signs a ledger's current state into <target>.qfc.

#include "common/project.hpp"

#include <cstddef>

namespace qf {

// checkpoint: signs the current state of the project's ledger into its checkpoint; returns its
// block count.
std::size_t checkpoint_ledger(const Project& project);

}  // namespace qf
