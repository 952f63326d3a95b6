#pragma once
// The packed-ledger commands: pack and unpack.

#include "common/project.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/report.hpp"

#include <string>

namespace qf {

// Encrypts the project's ledger into its packed file for the key in `pkf`.
void pack_ledger(const Project& project, const std::string& pkf);

// Decrypts the project's packed file into its ledger, validates it and, with no error, extracts
// its last snapshot to the working CSV. Reports what validate_ledger reports, with the checkpoint
// checked against `checkpoint_key` when there is one, and the user's trust record consulted.
Report unpack_chain(const Project& project, const std::string& skf, const std::string& checkpoint_key,
                    const TrustStore& store = {});

}  // namespace qf
