// Trust records consulted and advanced by the commands that read or sign a checkpoint.
#include "formats/ledger_trust.hpp"

#include "common/error.hpp"
#include "common/ossl.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qf {
namespace {

// Lowercase hex, two characters per byte, so a SHA-256 digest gives 64. The loop runs to the
// length EVP_Digest reports, because the array is sized for the largest digest OpenSSL has.
std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw_openssl("SHA-256 of the ledger's first digest");
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 gives "a7".
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 0xF]);
    }
    return out;
}

// The ledger's absolute path with links resolved, or as given when it cannot be resolved.
std::string resolved_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free; it returns null when the path cannot be resolved.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// Positions count from 1, as block counts do: with three stored hashes, position 3 reads index 2,
// while 0 and 4 give an empty string instead of reading out of range.
std::string stored_at(const ChainState& chain, std::size_t position) {
    return position >= 1 && position <= chain.stored_hashes.size() ? chain.stored_hashes[position - 1]
                                                                     : std::string();
}

}  // namespace

TrustStore open_trust_store(const StateEnvironment& environment, bool repin) {
    const StateDirectory directory = prepare_state_directory(environment);
    return {directory.path, directory.problem.empty() ? std::string() : "warning: " + directory.problem, repin};
}

// Only the first stored hash counts, so the identity stays the same as blocks are appended. A
// first hash that is not in SHA-256 hex form is hashed into it. An empty chain has no identity.
std::string ledger_identity(const ChainState& chain) {
    if (chain.stored_hashes.empty()) {
        return {};
    }
    const std::string& first = chain.stored_hashes.front();
    return is_sha256_hex(first) ? first : sha256_hex(first);
}

// A result with an empty directory means that no trust is kept for this ledger; judge_ledger_trust
// and keep_trust both test for it and do nothing.
LedgerTrust look_up_ledger_trust(const TrustStore& store, const Project& project, const ChainState& chain) {
    LedgerTrust trust;
    const std::string identity = ledger_identity(chain);
    if (store.directory.empty() || identity.empty()) {
        return trust;
    }
    trust.directory = store.directory;
    trust.seen.identity = identity;
    trust.seen.ledger_path = resolved_path(project.ledger);
    trust.lookup = look_up_trust(store.directory, identity, trust.seen.ledger_path);
    // Displaced records are left out of the judgement when repinning; keep_trust looks them up
    // again to remove them.
    if (store.repin) {
        trust.lookup.displaced.clear();
    }
    return trust;
}

std::size_t covered_blocks(const LedgerTrust& trust, std::size_t checkpoint_blocks) {
    return trust.lookup.record ? trust.lookup.record->blocks : checkpoint_blocks;
}

// Works on a copy of the lookup: a repin is applied first, and the chain is then judged against
// the repinned record, not the one on disk. Nothing is written here; keep_trust does that.
TrustJudgement judge_ledger_trust(const LedgerTrust& trust, const ChainState& chain,
                                  const std::optional<CheckpointReading>& reading, const std::string& repin_key) {
    if (trust.directory.empty()) {
        return {};
    }
    TrustLookup lookup = trust.lookup;
    TrustJudgement repinned;
    if (!repin_key.empty() && lookup.record && lookup.fault.empty()) {
        repinned = repin_trust(*lookup.record, repin_key);
        if (repinned.store) {
            lookup.record = repinned.store;
        }
    }
    TrustObservation seen = trust.seen;
    // A checkpoint that was read but yielded no state still counts as present, only without a
    // signed_checkpoint.
    seen.checkpoint_present = reading.has_value();
    if (reading && reading->state) {
        const CheckpointState& state = *reading->state;
        seen.signed_checkpoint =
            SignedCheckpoint{reading->key_sha256, state.blocks, state.digest, stored_at(chain, state.blocks)};
    }
    if (lookup.record) {
        // Taken after the repin, since the block count must come from the record being judged.
        seen.digest_at_recorded_blocks = stored_at(chain, lookup.record->blocks);
    }
    TrustJudgement judgement = judge_trust(lookup, seen);
    if (repinned.store) {
        judgement.findings.insert(judgement.findings.begin(), repinned.findings.begin(), repinned.findings.end());
        const bool failed = std::any_of(judgement.findings.begin(), judgement.findings.end(),
                                        [](const TrustFinding& f) { return f.kind == FindingKind::error; });
        // When judging has nothing new to store, the repinned record must be handed on or the new
        // key would be lost. An error from either step prevents that.
        if (!failed && !judgement.store) {
            judgement.store = lookup.record;
        }
    }
    return judgement;
}

int add_trust_findings(const TrustJudgement& judgement, Notices& notices) {
    int errors = 0;
    for (const TrustFinding& finding : judgement.findings) {
        errors += finding.kind == FindingKind::error ? 1 : 0;
        notices.push_back(finding.text);
    }
    return errors;
}

// Stops at the first error; findings of other kinds pass silently.
void require_trust(const TrustJudgement& judgement, const std::string& what) {
    for (const TrustFinding& finding : judgement.findings) {
        if (finding.kind == FindingKind::error) {
            fail(what + ": " + finding.text);
        }
    }
}

void keep_trust(const LedgerTrust& trust, const TrustJudgement& judgement, bool repin) {
    if (trust.directory.empty()) {
        return;
    }
    if (judgement.store) {
        write_trust_record(trust.directory, *judgement.store);
    }
    // Looked up after the write, so the displaced records are those found beside the record now
    // stored.
    if (repin) {
        const TrustLookup fresh = look_up_trust(trust.directory, trust.seen.identity, trust.seen.ledger_path);
        for (const std::string& other : fresh.displaced) {
            remove_trust_record(trust.directory, other);
        }
    }
}

void judge_and_keep_trust(const TrustStore& store, const Project& project, const ChainState& chain,
                          const std::optional<CheckpointReading>& reading, Report& report) {
    if (!store.warning.empty()) {
        report.notices.push_back(store.warning);
    }
    const LedgerTrust trust = look_up_ledger_trust(store, project, chain);
    const TrustJudgement judgement = judge_ledger_trust(trust, chain, reading);
    report.errors += add_trust_findings(judgement, report.notices);
    // Counts errors already in the report too, so an earlier failure also keeps the record from
    // advancing.
    if (report.errors == 0) {
        keep_trust(trust, judgement);
    }
}

// Expects covered to be below blocks: 4 of 5 gives "block 5", 2 of 5 gives "blocks 3 to 5".
std::string block_span(std::size_t covered, std::size_t blocks) {
    return covered + 1 == blocks ? "block " + std::to_string(blocks)
                                 : "blocks " + std::to_string(covered + 1) + " to " + std::to_string(blocks);
}

}  // namespace qf
