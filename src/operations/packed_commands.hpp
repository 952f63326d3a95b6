#pragma once
// The packed-ledger commands: pack and unpack.

#include "common/project.hpp"
#include "formats/cell_pass.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/report.hpp"

#include <string>
#include <string_view>

namespace qf {

// The name, after the ledger's, under which unpack writes a ledger that it does not put in place.
inline constexpr std::string_view k_unpacked_suffix = ".unpacked";

// Encrypts the project's ledger into its packed file for the key in `pkf`; a weak key's warning
// goes to `warn` before the work starts.
void pack_ledger(const Project& project, const std::string& pkf, const Warn& warn);

// Decrypts the project's packed file into its ledger, validates it and, with no error, extracts
// its last snapshot to the working CSV. Reports what validate_ledger reports, with the checkpoint
// checked against `checkpoint_key` when there is one, and the user's trust record consulted. Over a
// ledger that holds blocks, the unpacked one takes its place only when it has no error and holds the
// local chain as its first blocks; otherwise it goes to the ledger's name with k_unpacked_suffix, with
// a notice (errors) or a failure (a chain that does not extend the local one).
Report unpack_chain(const Project& project, const std::string& skf, const std::string& checkpoint_key,
                    const TrustStore& store = {}, const CellWork& work = {});

}  // namespace qf
