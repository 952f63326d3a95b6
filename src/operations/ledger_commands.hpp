#pragma once
// The ledger commands: init, update, validate, extract.

#include "common/progress.hpp"
#include "common/project.hpp"
#include "formats/cell_pass.hpp"
#include "formats/ledger_trust.hpp"
#include "formats/report.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Writes the project's ledger with the genesis block and, unless it holds a non-empty table, which
// is kept and reported, its working CSV with the genesis snapshot. Refuses an existing ledger.
Report initialize_project(const Project& project);

// The longest comment, in characters, that update_ledger takes.
inline constexpr std::size_t k_max_comment_chars = 1000;

// Appends the working CSV as a new block whose comment is `comment`. Refuses, before anything is
// written, a CSV that is not UTF-8 or holds a character that an XML 1.0 file cannot carry, and a
// comment that lets the digest's input split another way (find_split_fault), holds such a
// character, or more than k_max_comment_chars. The columns the ledger keeps encrypted
// (plan_sealing) are stored encrypted for `publickeyfilename` (seal_snapshot) and reported;
// `declassify` names one of them to store as typed from now on. When the project has a checkpoint, signs the new state with
// signing.qfs if it is at hand (refusing, before anything is written, a ledger that does not
// soundly extend the checkpoint), or else reports which blocks the checkpoint does not cover.
// A weak key's warning goes to `warn` when a cell is encrypted for it. Blocks that no checkpoint
// this user checked has covered (covered_blocks) are signed only with `accept`; a checkpoint that
// the trust record refutes refuses the update before anything is written.
Report update_ledger(const Project& project, const std::string& publickeyfilename, std::string_view comment,
                     const std::optional<std::string>& declassify, const Warn& warn, const TrustStore& store = {},
                     bool accept = false, const CellWork& work = {});

// The comment of a block that rekey appends, before the new key's fingerprint.
inline constexpr std::string_view k_rekey_comment_start = "rekeyed for public key sha256:";

// Appends a block whose snapshot is the last one with every value for the key `skf` opens
// (rekey_snapshot) encrypted again for the public key `pbkf`, and whose comment names that key's
// fingerprint (public_key_fingerprint); checkpoints as update_ledger does (`store`, `accept`). Refuses, writing
// nothing, when a value does not open under `skf`. Reports the fingerprint and the number of
// values moved (Report::new_key_fingerprint, Report::rekeyed_cells).
Report rekey_ledger(const Project& project, const std::string& skf, const std::string& pbkf, const Warn& warn,
                    const TrustStore& store, bool accept, const CellWork& work);

// Lets the user change the last snapshot without a plain working copy: writes it, every value
// decrypted under `skf`, to a PrivateFile, runs the editor on it, and when it changed appends it
// as update_ledger would (`pbkf`, `comment`, `declassify`, `store`, `accept`), under the project lock only for that
// step; a value whose plain text is unchanged keeps its stored ciphertext (restore_values). The
// working CSV is not touched. Report::recorded tells whether a block was appended. When the ledger
// gained a block meanwhile, refuses and keeps the edited file, naming it; every other way the
// file is overwritten and removed. What update_ledger would refuse for the checkpoint is refused
// before the editor opens.
Report edit_table(const Project& project, const std::string& skf, const std::string& pbkf, std::string_view comment,
                  const std::optional<std::string>& declassify, const Warn& warn, const TrustStore& store,
                  bool accept, const CellWork& work);

// Reports the blocks whose stored digest does not match, and the uncovered elements; with a
// checkpoint, checked against `checkpoint_key`, each failure of it and each uncovered element
// counts one more error. Fails, reporting nothing, when a block lacks one of its four fields.
// The user's trust record of the ledger is consulted (judge_and_keep_trust). `progress` is told
// how far the pass has read.
Report validate_ledger(const Project& project, const std::string& checkpoint_key, const TrustStore& store = {},
                       const ProgressSink& progress = {});

// Writes the last snapshot of the ledger to `csv_filename` (k_standard_output: into the report's
// output) with its encrypted cells decrypted under `skf`. An uncovered snapshot is reported, and
// refused when the project has a checkpoint. When the user holds a trust record of the ledger, or
// `checkpoint_key` is at hand, the checkpoint is checked against it; a trust error fails the run
// before anything is written. Cells are decrypted as `work` says.
Report extract_csv(const Project& project, const std::string& skf, const std::string& csv_filename,
                   const std::string& checkpoint_key = {}, const TrustStore& store = {}, const CellWork& work = {});
// extract_csv into the project's working CSV.
inline Report extract_csv(const Project& project, const std::string& skf) { return extract_csv(project, skf, project.csv); }

}  // namespace qf
