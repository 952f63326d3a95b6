/*
 * Keeps one small text record per ledger, named after the ledger's identity, and compares the
 * ledger as seen now with it. look_up_trust reads the ledger's own record and collects other
 * records that name the same path; judge_trust turns that lookup and an observation into findings
 * and, where due, a new record. Judging touches no file: the new record is handed back in `store`,
 * and write_trust_record puts one on disk. An absent record means a ledger not seen before, while
 * an unreadable or malformed one is an error, so the two must stay distinct along the whole path.
 */
#include "formats/trust_record.hpp"

#include "common/error.hpp"
#include "common/files.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// Digits of a digest that messages show. Comparisons use all 64, so two digests that look alike in
// a message can still differ.
constexpr std::size_t k_digest_shown = 12;
// Upper limit for the path line when parsing; a path of exactly 4096 bytes still passes.
constexpr std::size_t k_max_path_bytes = 4096;

// unique_ptr skips the deleter for a null pointer, so a failed opendir never reaches closedir.
struct CloseDir {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Writes the high half of each byte first, so 0xA7 becomes "a7". The lowercase digits matter:
// is_sha256_hex accepts no others.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string shown(std::string_view digest) { return std::string(digest.substr(0, k_digest_shown)) + "..."; }

// Gives "1 block ending in ..." for one block and "blocks" for any other count, zero included.
std::string state_of(std::size_t blocks, std::string_view digest) {
    return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") + " ending in " + shown(digest);
}

// The value of line `line` (0-based) when it reads "<key> <value>", else nullopt.
std::optional<std::string_view> value_of(const std::vector<std::string_view>& lines, std::size_t line,
                                         std::string_view key) {
    // The size test must come before the byte after the key is read. For the key "path", the line
    // "path" is too short and "paths /x" has an 's' where the space belongs; "path " passes with
    // an empty value, which the callers' own checks refuse.
    if (line >= lines.size() || !lines[line].starts_with(key) || lines[line].size() <= key.size() ||
        lines[line][key.size()] != ' ') {
        return std::nullopt;
    }
    return lines[line].substr(key.size() + 1);
}

// Accepts a positive decimal number without leading zeros, so each count has one spelling. "0",
// "07", "-1", "12x" and a number too large for size_t all give nullopt.
std::optional<std::size_t> block_count_of(std::string_view text) {
    std::size_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text[0] == '0' || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// trust_record_filename refuses an identity that is not a digest, so no '/' or ".." can enter the
// path through it.
std::string record_path(const std::string& state_directory, std::string_view identity) {
    return state_directory + "/" + trust_record_filename(identity);
}

// The record in `path`, or nullopt with `fault`; an absent file is nullopt with `fault` empty.
std::optional<TrustRecord> read_record_file(const std::string& path, std::string_view identity, std::string& fault) {
    int fd = -1;
    do {
        // O_NOFOLLOW makes a symbolic link in the last path component fail with ELOOP, and
        // O_NONBLOCK keeps a FIFO of that name from blocking the open until a writer appears.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // `fault` stays empty for ENOENT alone. judge_trust may pin a key when there is neither
        // record nor fault, so any other failure has to set a text here.
        if (err != ENOENT) {
            fault = err == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(err);
        }
        return std::nullopt;
    }
    FileDescriptor file = FileDescriptor::adopt(fd, path, "trust record");
    struct stat st {};
    // Inspects the open descriptor, not the path, so the checks below concern the very file that
    // is read, even if the name is replaced meanwhile.
    if (fstat(file.get(), &st) != 0) {
        const int err = errno;
        fault = std::string("cannot inspect it: ") + std::strerror(err);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        fault = "it is not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != geteuid()) {
        fault = "it is owned by user " + std::to_string(st.st_uid) + ", not by user " + std::to_string(geteuid());
        return std::nullopt;
    }
    // Tests only the write bits of group and others: mode 0644 passes, 0664 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fault = "others can write it";
        return std::nullopt;
    }
    // One byte more than the limit, so that a file that is too long can be told from one that just
    // fits without reading all of it.
    std::string bytes(k_max_trust_record_bytes + 1, '\0');
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so it repeats until end of file or a full
    // buffer.
    for (;;) {
        const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
        fault = std::string("cannot read it: ") + std::strerror(err);
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
        if (n == 0 || filled == bytes.size()) {
            break;
        }
    }
    if (filled > k_max_trust_record_bytes) {
        fault = "it is longer than " + std::to_string(k_max_trust_record_bytes) + " bytes";
        return std::nullopt;
    }
    // Cuts off the unused zero bytes, which parse_trust_record would refuse as NUL bytes.
    bytes.resize(filled);
    return parse_trust_record(bytes, identity, fault);
}

TrustFinding error(std::string text) { return {FindingKind::error, std::move(text)}; }
TrustFinding notice(std::string text) { return {FindingKind::notice, std::move(text)}; }

}  // namespace

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Hashes the DER encoding of the public key alone, so a key pair and its public half give the same
// digest. The result has the form is_sha256_hex demands of a record's key line.
std::string signing_key_sha256(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        throw_openssl("public key encoding");
    }
    // i2d_PUBKEY allocated the buffer because `der` was null; it has to be released with
    // OPENSSL_free, also when hashing fails.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digest_length, EVP_sha256(), nullptr) != 1) {
        throw_openssl("SHA-256");
    }
    return hex_of(digest.data(), digest_length);
}

std::string trust_record_filename(std::string_view identity) {
    if (!is_sha256_hex(identity)) {
        fail("a ledger's identity is not a digest of 64 lowercase hexadecimal digits");
    }
    return std::string(identity) + std::string(k_trust_record_suffix);
}

// parse_trust_record finds these lines by position, so their order, keys and single spaces must
// change in both functions together.
std::string format_trust_record(const TrustRecord& record) {
    return std::string(k_trust_record_header) + "\nidentity " + record.identity + "\npath " + record.path +
           "\nsigning-key-sha256 " + record.signing_key_sha256 + "\nblocks " + std::to_string(record.blocks) +
           "\ndigest " + record.digest + "\n";
}

// Checks the text as a whole, then line by line, and stops at the first fault. The lines are views
// into `bytes`; the returned record holds copies and may outlive it.
std::optional<TrustRecord> parse_trust_record(std::string_view bytes, std::string_view identity, std::string& fault) {
    if (bytes.size() > k_max_trust_record_bytes) {
        fault = "it is longer than " + std::to_string(k_max_trust_record_bytes) + " bytes";
        return std::nullopt;
    }
    if (bytes.find('\0') != std::string_view::npos) {
        fault = "it holds a NUL byte";
        return std::nullopt;
    }
    // The split below relies on this: without a final newline, find would give npos, `end + 1`
    // would wrap to 0 and the loop would never end. Empty input passes here and fails at the
    // header.
    if (!bytes.empty() && bytes.back() != '\n') {
        fault = "its last line does not end in a newline";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = bytes; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.empty() || lines[0] != k_trust_record_header) {
        fault = "its first line is not '" + std::string(k_trust_record_header) + "'";
        return std::nullopt;
    }
    const auto bad_line = [&](std::size_t line, std::string_view what) {
        fault = "line " + std::to_string(line + 1) + " is not " + std::string(what);
        return std::nullopt;
    };
    TrustRecord record;
    const auto id = value_of(lines, 1, "identity");
    if (!id || !is_sha256_hex(*id)) {
        return bad_line(1, "'identity' and a digest of 64 lowercase hexadecimal digits");
    }
    record.identity = std::string(*id);
    const auto path = value_of(lines, 2, "path");
    if (!path || !path->starts_with('/') || path->size() > k_max_path_bytes) {
        return bad_line(2, "'path' and an absolute path");
    }
    record.path = std::string(*path);
    const auto key = value_of(lines, 3, "signing-key-sha256");
    if (!key || !is_sha256_hex(*key)) {
        return bad_line(3, "'signing-key-sha256' and 64 lowercase hexadecimal digits");
    }
    record.signing_key_sha256 = std::string(*key);
    const auto blocks_text = value_of(lines, 4, "blocks");
    const auto blocks = blocks_text ? block_count_of(*blocks_text) : std::nullopt;
    if (!blocks) {
        return bad_line(4, "'blocks' and a number of blocks");
    }
    record.blocks = *blocks;
    const auto digest = value_of(lines, 5, "digest");
    if (!digest || !is_sha256_hex(*digest)) {
        return bad_line(5, "'digest' and a digest of 64 lowercase hexadecimal digits");
    }
    record.digest = std::string(*digest);
    // A missing line has already been reported by its own check, so only surplus lines, blank ones
    // included, get this far.
    if (lines.size() != 6) {
        fault = "it has " + std::to_string(lines.size()) + " lines, not 6";
        return std::nullopt;
    }
    // Ties the content to the name it was read under, so a record copied to another ledger's file
    // name is refused.
    if (record.identity != identity) {
        fault = "it is the record of ledger " + shown(record.identity) + ", not of " + shown(identity);
        return std::nullopt;
    }
    return record;
}

// A fault in the ledger's own record is passed on in `fault`. Other records count only if they
// parse and name `ledger_path` byte for byte; their faults are dropped, so a broken record of one
// ledger does not block another.
TrustLookup look_up_trust(const std::string& state_directory, const std::string& identity,
                          const std::string& ledger_path) {
    TrustLookup lookup;
    const std::string own_name = trust_record_filename(identity);
    std::string fault;
    lookup.record = read_record_file(state_directory + "/" + own_name, identity, fault);
    if (!fault.empty()) {
        lookup.fault = "trust record '" + state_directory + "/" + own_name + "' is corrupt or foreign: " + fault;
    }
    const DirPtr directory(opendir(state_directory.c_str()));
    if (!directory) {
        return lookup;
    }
    while (const dirent* entry = readdir(directory.get())) {
        const std::string_view name(entry->d_name);
        // The own record was read above, and counting it here would make a ledger displace itself.
        // The suffix test also keeps the subtraction below from wrapping.
        if (name == own_name || !name.ends_with(k_trust_record_suffix)) {
            continue;
        }
        const std::string_view other = name.substr(0, name.size() - k_trust_record_suffix.size());
        if (!is_sha256_hex(other)) {
            continue;
        }
        std::string other_fault;
        const std::optional<TrustRecord> record =
            read_record_file(state_directory + "/" + std::string(name), other, other_fault);
        if (record && record->path == ledger_path) {
            lookup.displaced.push_back(record->identity);
        }
    }
    return lookup;
}

void write_trust_record(const std::string& state_directory, const TrustRecord& record) {
    const std::string path = record_path(state_directory, record.identity);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused even when it points to a
    // regular file. A name that does not exist yet goes on to the write.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fail("cannot write trust record '" + path + "': it is not a regular file");
    }
    write_file_atomic(path, format_trust_record(record), FileAccess::owner_only, "trust record");
}

void remove_trust_record(const std::string& state_directory, const std::string& identity) {
    const std::string path = record_path(state_directory, identity);
    // A record that is already absent counts as removed, so repeating the call does no harm.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail_errno("remove trust record", path, errno);
    }
}

// The checks run in order and the first error ends the judgement. `store` is set only on paths
// without an error, so a record that exposed a mismatch is not overwritten by what was seen.
TrustJudgement judge_trust(const TrustLookup& stored, const TrustObservation& seen) {
    TrustJudgement judgement;
    if (!stored.fault.empty()) {
        judgement.findings.push_back(error(stored.fault));
        return judgement;
    }
    // Comes before the ledger's own record is considered, so a displaced record at this path is an
    // error even when this ledger has one too.
    if (!stored.displaced.empty()) {
        judgement.findings.push_back(error("the checkpointed ledger last seen at '" + seen.ledger_path +
                                           "' was replaced: its first block stored " + shown(stored.displaced.front()) +
                                           ", this ledger's stores " + shown(seen.identity)));
        return judgement;
    }
    const std::optional<SignedCheckpoint>& signed_checkpoint = seen.signed_checkpoint;
    if (!stored.record) {
        // A first pin needs a checkpoint whose digest is also the chain's digest. Otherwise
        // nothing is stored and no finding is made, and the ledger stays unpinned.
        if (signed_checkpoint && signed_checkpoint->digest == signed_checkpoint->chain_digest) {
            judgement.store = TrustRecord{seen.identity, seen.ledger_path, signed_checkpoint->signing_key_sha256,
                                          signed_checkpoint->blocks, signed_checkpoint->digest};
            judgement.findings.push_back(notice("pinned the checkpoint key sha256:" +
                                                signed_checkpoint->signing_key_sha256 + " for the ledger at '" +
                                                seen.ledger_path + "'"));
        }
        return judgement;
    }
    const TrustRecord& record = *stored.record;
    const std::string recorded = "the trust record holds " + state_of(record.blocks, record.digest);
    if (!seen.checkpoint_present) {
        judgement.findings.push_back(error("the checkpoint is missing: " + recorded + " signed"));
        return judgement;
    }
    if (!signed_checkpoint) {
        return judgement;  // a checkpoint that does not verify is the checkpoint check's error
    }
    if (signed_checkpoint->signing_key_sha256 != record.signing_key_sha256) {
        judgement.findings.push_back(error("the checkpoint is signed by key sha256:" +
                                           signed_checkpoint->signing_key_sha256 +
                                           ", not by the key pinned for this ledger, sha256:" +
                                           record.signing_key_sha256));
        return judgement;
    }
    const std::string signs = "the checkpoint signs " + state_of(signed_checkpoint->blocks, signed_checkpoint->digest);
    // With 5 blocks recorded, a checkpoint over 4 is a rollback whatever its digest, and one over
    // 5 is a rollback if the digest differs. One over 6 passes on to the next check.
    if (signed_checkpoint->blocks < record.blocks ||
        (signed_checkpoint->blocks == record.blocks && signed_checkpoint->digest != record.digest)) {
        judgement.findings.push_back(error("the ledger was rolled back: " + signs + ", " + recorded));
        return judgement;
    }
    // Catches a chain that grew again after being cut: with 5 blocks recorded and 8 signed, block
    // 5 must still store the recorded digest. An empty digest skips the comparison.
    if (!seen.digest_at_recorded_blocks.empty() && seen.digest_at_recorded_blocks != record.digest) {
        judgement.findings.push_back(error("the ledger was rolled back and rewritten: block " +
                                           std::to_string(record.blocks) + " stores " +
                                           shown(seen.digest_at_recorded_blocks) + ", " + recorded));
        return judgement;
    }
    // Starts from the old record so that identity and pinned key carry over. Count and digest move
    // only together, and never to a lower count, since that case has returned above.
    TrustRecord next = record;
    if (signed_checkpoint->digest == signed_checkpoint->chain_digest) {
        next.blocks = signed_checkpoint->blocks;
        next.digest = signed_checkpoint->digest;
    }
    // A moved ledger is a notice, not an error, and its new path is stored even when the block
    // count stays put.
    if (next.path != seen.ledger_path) {
        judgement.findings.push_back(notice("this ledger was last seen at '" + next.path + "'"));
        next.path = seen.ledger_path;
    }
    // Leaves `store` empty when nothing changed, so an unchanged ledger calls for no write.
    if (next.blocks != record.blocks || next.digest != record.digest || next.path != record.path) {
        judgement.store = std::move(next);
    }
    return judgement;
}

// Replaces the pinned key and nothing else. Blocks and digest stay, so judge_trust still detects a
// rollback to before the key change. The key already pinned gives an empty judgement.
TrustJudgement repin_trust(const TrustRecord& record, const std::string& signing_key_sha256) {
    TrustJudgement judgement;
    if (signing_key_sha256 == record.signing_key_sha256) {
        return judgement;
    }
    TrustRecord next = record;
    next.signing_key_sha256 = signing_key_sha256;
    judgement.findings.push_back(notice("pinned the checkpoint key sha256:" + signing_key_sha256 +
                                        " for the ledger at '" + record.path + "' in place of sha256:" +
                                        record.signing_key_sha256));
    judgement.store = std::move(next);
    return judgement;
}

}  // namespace qf
