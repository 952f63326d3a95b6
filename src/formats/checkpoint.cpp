// The checkpoint file: its text, reading and checking it, judging a chain against it, signing it.
#include "formats/checkpoint.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "crypto/signing.hpp"
#include "formats/chain.hpp"
#include "formats/signed_note.hpp"
#include "formats/trust_record.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// Carries a ledger's signed state to and from a note on disk, and judges a chain against it. For
// validation, bytes go through the note parser, then the signature check, and only then is a state
// taken from the text. That state's block count tells the pass over the ledger which block to
// watch, and the stored hash kept there is compared with the signed digest. The judging functions
// count faults and put them into notices, while the functions that lead to a new signature fail on
// the first fault they find.
constexpr std::string_view k_origin_prefix = "quillfen ledger ";

// The checkpoint file's bytes, or nullopt when there is none. A file longer than any note is
// not read past the limit, so that a huge file costs nothing; its length alone makes it malformed.
// Only a regular file is read, and opening never blocks (a FIFO planted in its place).
std::optional<std::string> read_note_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file means that there is no checkpoint. Any other error, such as a denied
        // permission, fails, so that an unreadable checkpoint is not taken for an absent one.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail_errno("read checkpoint", path, errno);
    }
    FileDescriptor file = FileDescriptor::adopt(fd, path, "checkpoint");
    struct stat st{};
    // The open descriptor is examined, not the path, so the file tested is the very one that is
    // read below.
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("cannot read checkpoint '" + path + "': it is not a regular file");
    }
    // The extra byte tells a file of exactly k_max_note_bytes from a longer one: the longer one
    // fills the buffer to one byte past the limit.
    std::string bytes(k_max_note_bytes + 1, '\0');
    std::size_t filled = 0;
    // One read may give fewer bytes than asked for, so reading goes on until it gives none or the
    // buffer is full.
    while (filled < bytes.size()) {
        const std::size_t n = file.read_some(bytes.data() + filled, bytes.size() - filled);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

std::string shown(std::string_view digest) {
    std::string out;
    for (const char c : digest.substr(0, k_digest_shown)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return digest.size() > k_digest_shown ? out + "..." : out;
}

// Both ends are included: 6 and 6 give "block 6", 6 and 8 give "blocks 6 to 8".
std::string block_range(std::size_t first, std::size_t last) {
    return first == last ? "block " + std::to_string(first)
                         : "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

// The note in the checkpoint file, parsed; fails with `what` naming the cause.
SignedNote parse_note_or_fail(const std::string& path, const std::string& bytes, std::string_view what) {
    std::string fault;
    std::optional<SignedNote> note = parse_signed_note(bytes, fault);
    if (!note) {
        fail(std::string(what) + ": checkpoint '" + path + "' is a malformed note: " + fault);
    }
    return std::move(*note);
}

// The state the note signs; fails with `what` naming the cause.
CheckpointState state_or_fail(const std::string& path, const SignedNote& note, std::string_view what) {
    std::string fault;
    std::optional<CheckpointState> state = parse_checkpoint_text(note.text, fault);
    if (!state) {
        fail(std::string(what) + ": checkpoint '" + path + "' is a malformed note: " + fault);
    }
    return std::move(*state);
}

}  // namespace

// Signing and reading both build the origin here, so a checkpoint made under one project.base is
// refused under another.
std::string ledger_origin(const Project& project) { return std::string(k_origin_prefix) + project.base; }

// Tells only that something stands at the path, whatever its type; read_note_file is what insists
// on a regular file.
bool has_checkpoint(const Project& project) {
    struct stat st{};
    return stat(project.checkpoint.c_str(), &st) == 0;
}

// These are the exact bytes that get signed, and parse_checkpoint_text must accept them, so the
// two change together. Without an identity the text has four lines, not an empty fifth.
std::string checkpoint_text(const CheckpointState& state) {
    std::string text =
        state.origin + "\n" + std::to_string(state.blocks) + "\n" + state.digest + "\n" + state.time + "\n";
    return state.identity.empty() ? text : text + state.identity + "\n";
}

std::optional<CheckpointState> parse_checkpoint_text(const std::string& text, std::string& fault) {
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    // A newline ends a line rather than starting another, so "a\nb\n" gives two lines, while
    // "a\n\n" gives "a" and an empty one.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (lines.size() != 4 && lines.size() != 5) {
        fault = "its text has " + std::to_string(lines.size()) + " lines, not 4 or 5";
        return std::nullopt;
    }
    CheckpointState state;
    if (!lines[0].starts_with(k_origin_prefix)) {
        fault = "its first line does not begin with '" + std::string(k_origin_prefix) + "'";
        return std::nullopt;
    }
    state.origin = std::string(lines[0]);
    const std::string_view count = lines[1];
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), state.blocks);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // checked too: "12x" parses as 12 but is refused. Refusing a leading zero rules out both "012"
    // and "0", so a parsed count is at least 1 and has one spelling.
    if (count.empty() || count[0] == '0' || parsed.ec != std::errc() || parsed.ptr != count.data() + count.size()) {
        fault = "its second line is not a number of blocks";
        return std::nullopt;
    }
    state.digest = std::string(lines[2]);
    if (state.digest.size() != 64 || state.digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
        fault = "its third line is not a digest of 64 lowercase hexadecimal digits";
        return std::nullopt;
    }
    state.time = std::string(lines[3]);
    // With four lines the identity stays empty, and checkpoint_fault then skips its comparison of
    // the first block.
    if (lines.size() == 5) {
        state.identity = std::string(lines[4]);
        if (!is_sha256_hex(state.identity)) {
            fault = "its fifth line is not a digest of 64 lowercase hexadecimal digits";
            return std::nullopt;
        }
    }
    return state;
}

// Gives at most one warning, the file's own permissions before its directory's, and an empty
// string when there is nothing to say or the file cannot be examined.
std::string trusted_key_warning(const std::string& path) {
    struct stat file{};
    if (stat(path.c_str(), &file) != 0) {
        return {};
    }
    const uid_t me = geteuid();
    // True when group or others may write, or when the owner is neither the caller nor root, since
    // an owner can change the mode at will. The caller's own file with mode 0664 counts, root's
    // with 0644 does not.
    const auto others_can_change = [me](const struct stat& st) {
        return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != me && st.st_uid != 0);
    };
    if (others_can_change(file)) {
        return "warning: trusted key '" + path +
               "' can be changed by other users, and with it what its checkpoints vouch for";
    }
    const std::size_t slash = path.rfind('/');
    // "keys/a.pub" gives "keys", "/a.pub" gives "/", and a bare "a.pub" gives the current
    // directory.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dir{};
    // In a sticky directory, others cannot replace a file of the caller's.
    if (stat(directory.c_str(), &dir) == 0 && others_can_change(dir) &&
        !((dir.st_mode & S_ISVTX) != 0 && file.st_uid == me && (dir.st_uid == me || dir.st_uid == 0))) {
        return "warning: the directory of trusted key '" + path +
               "' can be written by other users, who can replace the key and with it what its checkpoints vouch for";
    }
    return {};
}

// There are three results: nullopt when no checkpoint exists, a reading with a fault and no state,
// or a reading with a state that is verified and names this ledger. Faults of the note are
// returned for judge_checkpoint to count, not thrown here.
std::optional<CheckpointReading> read_checkpoint(const Project& project, const std::string& trusted_key) {
    const std::string& path = project.checkpoint;
    const std::optional<std::string> bytes = read_note_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    // When the trusted key is the local public key file, it must still match the private key
    // beside it; otherwise a replaced public key would decide what verifies.
    if (trusted_key == k_signing_public_key_file) {
        require_matching_signing_pair();
    }
    const PkeyPtr key = read_signing_public_key(trusted_key);
    CheckpointReading reading;
    reading.key_warning = trusted_key_warning(trusted_key);
    const std::string lead = "checkpoint '" + path + "': ";
    std::string fault;
    const std::optional<SignedNote> note = parse_signed_note(*bytes, fault);
    if (!note) {
        reading.fault = lead + "malformed note: " + fault;
        return reading;
    }
    // The key id is noted before the verdict, so a reading whose signature is unknown or bad still
    // carries it. The first signature under the checkpoint's key name is the one taken.
    for (const NoteSignature& signature : note->signatures) {
        if (signature.key_name == k_checkpoint_key_name) {
            reading.note_key_id = signature.key_id;
            break;
        }
    }
    switch (verify_note(*note, k_checkpoint_key_name, key.get())) {
    case NoteVerdict::unknown_key:
        reading.fault = lead + "unknown key: no signature by the key '" + std::string(k_checkpoint_key_name) +
                        "' in '" + trusted_key + "'";
        return reading;
    case NoteVerdict::bad_signature:
        reading.fault = lead + "bad signature: the signature by the key in '" + trusted_key + "' does not verify";
        return reading;
    case NoteVerdict::verified:
        break;
    }
    std::optional<CheckpointState> state = parse_checkpoint_text(note->text, fault);
    if (!state) {
        reading.fault = lead + "malformed note: " + fault;
    } else if (const std::string origin = ledger_origin(project); state->origin != origin) {
        reading.fault = lead + "another ledger: it signs '" + state->origin + "', not '" + origin + "'";
    } else {
        reading.state = std::move(state);
        reading.key_sha256 = signing_key_sha256(key.get());
    }
    return reading;
}

// The chain must come from a pass that watched block signed_state.blocks, as watched_block gives
// it; otherwise watched_hash belongs to another block or is empty. Only the first fault is
// returned.
std::optional<std::string> checkpoint_fault(const CheckpointState& signed_state, const ChainState& chain,
                                            const Project& project) {
    const std::string lead = "checkpoint '" + project.checkpoint + "': ";
    const std::size_t n = signed_state.blocks;
    const std::string first = chain.stored_hashes.empty() ? std::string() : chain.stored_hashes.front();
    // This comes first so that a different ledger is named as such, and not as one with fewer
    // blocks or a different digest. It is skipped when either side has no first hash to compare.
    if (!signed_state.identity.empty() && !first.empty() && first != signed_state.identity) {
        return lead + "another ledger: its first block stores " + shown(first) + ", the checkpoint signs " +
               shown(signed_state.identity);
    }
    if (chain.blocks < n) {
        return lead + "fewer blocks: the ledger holds " + std::to_string(chain.blocks) + ", the checkpoint signs " +
               std::to_string(n);
    }
    if (chain.watched_hash != signed_state.digest) {
        return lead + "different digest: block " + std::to_string(n) + " stores " + shown(chain.watched_hash) +
               ", the checkpoint signs " + shown(signed_state.digest);
    }
    // The digest of block n binds the earlier blocks only if each of them recomputes, because the
    // comparison above looks at stored text alone. With 5 blocks signed, a bad block 3 is a fault
    // of the checkpoint, while a bad block 6 is counted only by judge_ledger.
    for (const BadBlock& bad : chain.bad) {
        if (bad.position <= n) {
            return lead + "broken chain: block " + std::to_string(bad.position) + " is bad, within the " +
                   std::to_string(n) + " blocks signed";
        }
    }
    return std::nullopt;
}

// Returns the number of errors to add, 0 or 1. The key warning and the note on uncovered blocks
// are notices only and do not count.
int judge_checkpoint(const CheckpointReading& reading, const ChainState& chain, const Project& project,
                     Notices& notices) {
    if (!reading.key_warning.empty()) {
        notices.push_back(reading.key_warning);
    }
    if (!reading.state) {
        notices.push_back(reading.fault);
        return 1;
    }
    const CheckpointState& signed_state = *reading.state;
    const std::size_t n = signed_state.blocks;
    std::optional<std::string> fault = checkpoint_fault(signed_state, chain, project);
    const int errors = fault ? 1 : 0;
    if (fault) {
        notices.push_back(std::move(*fault));
    }
    // Blocks after the signed one are named only when the signed history is still there.
    if (chain.blocks > n && chain.watched_hash == signed_state.digest) {
        // With 5 blocks signed and 8 in the ledger this names blocks 6 to 8. Growth after signing
        // is normal, so it adds no error.
        notices.push_back("checkpoint '" + project.checkpoint + "': it does not cover " + block_range(n + 1, chain.blocks) +
                          ", which no signature vouches for");
    }
    return errors;
}

// Gives the block to watch and so must be asked before the ledger is read. Without a usable state
// it gives 0, which matches no block since positions start at 1.
std::size_t watched_block(const std::optional<CheckpointReading>& checkpoint) {
    return checkpoint && checkpoint->state ? checkpoint->state->blocks : 0;
}

Report judge_ledger(ChainState chain, const std::optional<CheckpointReading>& checkpoint, const Project& project) {
    Report report;
    report.errors = static_cast<int>(chain.bad.size());
    if (checkpoint) {
        // Uncovered elements count as errors only when there is a checkpoint, though the report
        // lists them either way.
        report.errors += static_cast<int>(chain.uncovered.size());
        report.errors += judge_checkpoint(*checkpoint, chain, project, report.notices);
    }
    // The lists are moved out only now because judge_checkpoint still reads chain.bad.
    report.bad = std::move(chain.bad);
    report.uncovered = std::move(chain.uncovered);
    return report;
}

void require_matching_signing_pair() {
    struct stat st{};
    // With either file absent, or a private key this user cannot read, there is no pair to compare
    // and the check passes silently. Someone who only verifies needs no private key.
    if (access(k_signing_private_key_file, R_OK) != 0 || stat(k_signing_public_key_file, &st) != 0) {
        return;
    }
    const PkeyPtr secret = read_signing_private_key(k_signing_private_key_file);
    const PkeyPtr published = read_signing_public_key(k_signing_public_key_file);
    if (signing_key_sha256(secret.get()) != signing_key_sha256(published.get())) {
        fail(std::string("signing key '") + k_signing_public_key_file + "' is not the public half of '" +
             k_signing_private_key_file + "': one of them was replaced");
    }
}

// Unlike read_checkpoint, this fails on a malformed note, since a new signature would build on it.
// `any_signer` lifts only the demand that the present key signed the old note; the origin must
// still match.
std::optional<CheckpointKeeper> open_checkpoint(const Project& project, bool any_signer) {
    const std::string& path = project.checkpoint;
    const std::optional<std::string> bytes = read_note_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    constexpr std::string_view what = "cannot update the checkpoint";
    const SignedNote note = parse_note_or_fail(path, *bytes, what);
    CheckpointKeeper keeper;
    keeper.signed_state = state_or_fail(path, note, what);
    struct stat st{};
    // Only a missing key file gives a keeper without a key, so callers must test for one before
    // signing. Other errors go on to the reading of the key.
    if (stat(k_signing_private_key_file, &st) != 0 && errno == ENOENT) {
        return keeper;
    }
    keeper.key = read_signing_private_key(k_signing_private_key_file);
    // The key signs only a history that extends what it signed before.
    if (!any_signer && verify_note(note, k_checkpoint_key_name, keeper.key.get()) != NoteVerdict::verified) {
        fail(std::string(what) + ": checkpoint '" + path + "' is not signed by the key in '" +
             k_signing_private_key_file + "': either the checkpoint or the key was replaced (see 'Changing the "
             "signing key' in the README)");
    }
    if (const std::string origin = ledger_origin(project); keeper.signed_state.origin != origin) {
        fail(std::string(what) + ": checkpoint '" + path + "' signs '" + keeper.signed_state.origin + "', not '" +
             origin + "'");
    }
    return keeper;
}

// Needs a chain read while watching keeper.signed_state.blocks. Bad blocks are refused wherever
// they stand, even after the signed ones, because the new signature would cover them as well.
void require_extension(const CheckpointKeeper& keeper, const ChainState& chain, const Project& project) {
    const std::string& ledger = project.ledger;
    const std::string cause = "cannot sign '" + ledger + "': ";
    if (!chain.bad.empty()) {
        fail(cause + "it has " + std::to_string(chain.bad.size()) + " bad block" + (chain.bad.size() == 1 ? "" : "s") +
             ", the first block " + std::to_string(chain.bad.front().position) + " (see 'quillfen validate')");
    }
    if (!chain.uncovered.empty()) {
        fail(cause + "its last <" + chain.uncovered.front().name + "> element, " + chain.uncovered.front().where +
             ", is not that of the last block (see 'quillfen validate')");
    }
    const std::size_t n = keeper.signed_state.blocks;
    // The parser refuses a count of 0, so no checkpoint file gives one; there is then no signed
    // history to extend.
    if (n == 0) {
        return;
    }
    const std::string& path = project.checkpoint;
    if (chain.blocks < n) {
        fail(cause + "it holds " + std::to_string(chain.blocks) + " blocks, fewer than the " + std::to_string(n) +
             " that checkpoint '" + path + "' signs: the ledger was rolled back");
    }
    if (chain.watched_hash != keeper.signed_state.digest) {
        fail(cause + "block " + std::to_string(n) + " stores another digest than the one checkpoint '" + path +
             "' signs: the history it signed was rewritten");
    }
}

// Returns the new checkpoint written and finished but not yet in place: the caller chooses the
// moment by calling rename_into_place.
std::unique_ptr<AtomicFile> prepare_checkpoint(const Project& project, EVP_PKEY* key, std::size_t blocks,
                                               const std::string& digest, const std::string& identity) {
    // An identity that is not a SHA-256 in hexadecimal is left out, giving the four-line form,
    // because the parser would refuse it as a fifth line.
    CheckpointState state{ledger_origin(project), blocks, digest, utc_timestamp(),
                          is_sha256_hex(identity) ? identity : std::string()};
    const std::string origin_name = state.origin.substr(k_origin_prefix.size());
    std::string fault;
    // A newline in the name would shift every later line of the text. Parsing the text back also
    // stops a block count of 0 or a malformed digest before anything is signed. The length 4 is
    // given because the literal starts with a NUL, which would otherwise end it at once.
    if (origin_name.empty() || !is_valid_utf8(origin_name) ||
        origin_name.find_first_of(std::string_view("\0\n\r\t", 4)) != std::string::npos ||
        !parse_checkpoint_text(checkpoint_text(state), fault)) {
        fail("cannot sign '" + project.ledger + "': its name cannot stand on the first line of a checkpoint");
    }
    const SignedNote note = sign_note(checkpoint_text(state), k_checkpoint_key_name, key);
    auto file = std::make_unique<AtomicFile>(project.checkpoint, FileAccess::ordinary, "checkpoint");
    file->write(format_signed_note(note));
    file->finish();
    return file;
}

void write_checkpoint(const Project& project, EVP_PKEY* key, std::size_t blocks, const std::string& digest,
                      const std::string& identity) {
    prepare_checkpoint(project, key, blocks, digest, identity)->rename_into_place();
}

}  // namespace qf
