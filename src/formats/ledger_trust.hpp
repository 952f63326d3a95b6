#pragma once
// A run's checkpoint and chain judged against the user's trust record of the ledger, and the
// record advanced: what every command that reads or signs a checkpoint asks the same way.

#include "common/project.hpp"
#include "common/state_directory.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"
#include "formats/report.hpp"
#include "formats/trust_record.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace qf {

// The state directory as a run may use it.
struct TrustStore {
    std::string directory;  // empty: none can be used, and the run goes on without trust records
    std::string warning;    // then why, one line without the program's prefix
    bool repin = false;     // --repin: pin the signing key anew and forget ledgers displaced from this path
};

// The state directory found from `environment`, prepared; its problem becomes the warning.
TrustStore open_trust_store(const StateEnvironment& environment, bool repin = false);

// A ledger's identity: its first block's stored digest, or the SHA-256 of that text when it is
// not 64 lowercase hex digits; empty for a ledger without blocks.
std::string ledger_identity(const ChainState& chain);

// What the store holds of the ledger that `chain` was read from (chain read whole).
struct LedgerTrust {
    std::string directory;  // empty: nothing to judge
    TrustLookup lookup;
    TrustObservation seen;
};

// Looks up the ledger's record; with `store.repin`, the ledgers displaced from its path are not held against it.
LedgerTrust look_up_ledger_trust(const TrustStore& store, const Project& project, const ChainState& chain);

// The last block count that a checkpoint this user checked has covered: the record's, else that of
// `checkpoint_blocks` (the checkpoint at hand, 0 when none).
std::size_t covered_blocks(const LedgerTrust& trust, std::size_t checkpoint_blocks);

// Judges `reading` (nullopt: no checkpoint file) against the record. With `repin_key` set and a
// record pinning another key, that key is pinned first (a notice), so that the checkpoint must
// still extend the recorded history.
TrustJudgement judge_ledger_trust(const LedgerTrust& trust, const ChainState& chain,
                                  const std::optional<CheckpointReading>& reading,
                                  const std::string& repin_key = {});

// The judgement's findings added to `notices`; returns the number of errors among them.
int add_trust_findings(const TrustJudgement& judgement, Notices& notices);

// Fails with the judgement's first error, `what` leading ("cannot sign 'demo.qfl'").
void require_trust(const TrustJudgement& judgement, const std::string& what);

// Writes the judgement's record, if any, and with repin forgets the ledgers displaced from this path.
void keep_trust(const LedgerTrust& trust, const TrustJudgement& judgement, bool repin = false);

// validate's and unpack's step: the store's warning and the judgement's findings added to
// `report`, each error counted; the record kept only when `report` then holds no error.
void judge_and_keep_trust(const TrustStore& store, const Project& project, const ChainState& chain,
                          const std::optional<CheckpointReading>& reading, Report& report);

// The blocks after `covered` up to `blocks`, as "block 3" or "blocks 3 to 5".
std::string block_span(std::size_t covered, std::size_t blocks);

}  // namespace qf
