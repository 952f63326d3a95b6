#pragma once
// The ledger commands: init, update, validate, extract.

#include "common/project.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/report.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qf {

// Writes the project's ledger with the genesis block and its working CSV with its snapshot.
void initialize_project(const Project& project);

// The longest comment, in characters, that update_ledger takes.
inline constexpr std::size_t k_max_comment_chars = 1000;

// Appends the working CSV as a new block whose comment is `comment`. Refuses, before anything is
// written, a CSV that is not UTF-8 or holds a character that an XML 1.0 file cannot carry, and a
// comment that lets the digest's input split another way (find_split_fault), holds such a
// character, or more than k_max_comment_chars. The columns that
// hold encrypted values in the last snapshot are stored encrypted for `publickeyfilename`
// (seal_snapshot) and reported. When the project has a checkpoint, signs the new state with
// signing.qfs if it is at hand (refusing, before anything is written, a ledger that does not
// soundly extend the checkpoint), or else reports which blocks the checkpoint does not cover.
// Blocks that no checkpoint this user checked has covered (covered_blocks) are signed only with
// `accept`; a checkpoint that the trust record refutes refuses the update before anything is written.
Report update_ledger(const Project& project, const std::string& publickeyfilename, std::string_view comment,
                     const TrustStore& store = {}, bool accept = false);

// Reports the blocks whose stored digest does not match, and the uncovered elements; with a
// checkpoint, checked against `checkpoint_key`, each failure of it and each uncovered element
// counts one more error. Fails, reporting nothing, when a block lacks one of its four fields.
// The user's trust record of the ledger is consulted (judge_and_keep_trust).
Report validate_ledger(const Project& project, const std::string& checkpoint_key, const TrustStore& store = {});

// Writes the last snapshot of the ledger to the working CSV with its encrypted cells decrypted
// under `skf`. An uncovered snapshot is reported, and refused when the project has a checkpoint.
// When the user holds a trust record of the ledger, or `checkpoint_key` is at hand, the checkpoint
// is checked against it; a trust error fails the run before anything is written.
Report extract_csv(const Project& project, const std::string& skf, const std::string& checkpoint_key = {},
                   const TrustStore& store = {});

}  // namespace qf
