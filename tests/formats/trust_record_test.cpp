/*
 * Tests trust records as text, as files in a directory, and as the stored side of a judgement
 * about a ledger. A record names a ledger by identity and pins its path, signing key, block count
 * and last digest. look_up_trust turns a directory into a record, a fault or a list of displaced
 * ledgers; judge_trust weighs that lookup against what one run observed and returns findings and,
 * where the state should change, a record to store. It is given no directory, so writing that
 * record is a separate step, and the judgement tables can run on plain values.
 */
#include "formats/trust_record.hpp"

#include "crypto/signing.hpp"
#include "support/cases.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qftest;

namespace {

// Each value is one lowercase hexadecimal digit repeated 64 times, the form that the parser
// demands. Messages shorten digests to twelve digits, so "ffffffffffff..." in an expected text can
// be traced to k_forged at a glance.
const std::string k_id(64, 'a');
const std::string k_other_id(64, 'b');
const std::string k_key(64, 'c');
const std::string k_other_key(64, 'd');
const std::string k_digest5(64, '5');
const std::string k_digest7(64, '7');
const std::string k_forged(64, 'f');

// The braces fill the fields by position: identity, path, key, blocks, digest. The first three are
// all strings, so swapping two of them would still compile.
qf::TrustRecord record_at(std::size_t blocks, const std::string& digest, const std::string& path = "/p/demo.qfl") {
    return {k_id, path, k_key, blocks, digest};
}

const std::string k_valid = "quillfen trust 1\n"
                            "identity " + k_id + "\n"
                            "path /p/demo.qfl\n"
                            "signing-key-sha256 " + k_key + "\n"
                            "blocks 5\n"
                            "digest " + k_digest5 + "\n";

// `k_valid` with its text `from` replaced by `to`.
std::string valid_with(const std::string& from, const std::string& to) {
    std::string bytes = k_valid;
    // Replaces the first match, and there must be one: without it find gives npos and replace
    // throws std::out_of_range. An empty `to` deletes, so "identity a" to "identity " leaves an
    // identity of 63 digits.
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
}

TEST(TrustRecord, AFormattedRecordParsesBackToItself) {
    std::string fault;
    const auto record = qf::parse_trust_record(k_valid, k_id, fault);
    ASSERT_TRUE(record) << fault;
    EXPECT_EQ(record->path, "/p/demo.qfl");
    EXPECT_EQ(record->blocks, 5u);
    EXPECT_EQ(qf::format_trust_record(*record), k_valid);
    // A path may hold spaces and anything else but a newline.
    const qf::TrustRecord spaced = record_at(12, k_digest7, "/home/a b/x | y.qfl");
    EXPECT_TRUE(qf::parse_trust_record(qf::format_trust_record(spaced), k_id, fault)) << fault;
}

// gtest finds PrintTo by argument-dependent lookup, which ignores the using-directive at the top
// of the file but sees a using-declaration in the type's own namespace. That is why PrintTo is
// named separately after this struct.
struct CorruptCase {
    const char* name;
    std::string bytes;
    std::string fault;
};
using qftest::PrintTo;

class CorruptTrustRecord : public testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptTrustRecord, IsRefusedSayingWhy) {
    std::string fault;
    EXPECT_FALSE(qf::parse_trust_record(GetParam().bytes, k_id, fault));
    EXPECT_EQ(fault, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptTrustRecord,
    testing::Values(
        CorruptCase{"Empty", "", "its first line is not 'quillfen trust 1'"},
        CorruptCase{"OtherVersion", valid_with("trust 1", "trust 2"), "its first line is not 'quillfen trust 1'"},
        CorruptCase{"Foreign", "ssh-ed25519 AAAA\n", "its first line is not 'quillfen trust 1'"},
        CorruptCase{"CrLf", valid_with("trust 1\n", "trust 1\r\n"), "its first line is not 'quillfen trust 1'"},
        CorruptCase{"NoFinalNewline", k_valid.substr(0, k_valid.size() - 1),
                    "its last line does not end in a newline"},
        CorruptCase{"NulByte", valid_with("demo", std::string("de\0mo", 5)), "it holds a NUL byte"},
        CorruptCase{"UnknownLine", valid_with("path ", "colour blue\npath "),
                    "line 3 is not 'path' and an absolute path"},
        CorruptCase{"MissingField", valid_with("blocks 5\n", ""), "line 5 is not 'blocks' and a number of blocks"},
        CorruptCase{"MissingLastField", valid_with("digest " + k_digest5 + "\n", ""),
                    "line 6 is not 'digest' and a digest of 64 lowercase hexadecimal digits"},
        CorruptCase{"UppercaseHex", valid_with("digest 5", "digest A"),
                    "line 6 is not 'digest' and a digest of 64 lowercase hexadecimal digits"},
        CorruptCase{"ShortIdentity", valid_with("identity a", "identity "),
                    "line 2 is not 'identity' and a digest of 64 lowercase hexadecimal digits"},
        CorruptCase{"BadKey", valid_with("signing-key-sha256 c", "signing-key-sha256 g"),
                    "line 4 is not 'signing-key-sha256' and 64 lowercase hexadecimal digits"},
        CorruptCase{"TwoSpaces", valid_with("blocks 5", "blocks  5"), "line 5 is not 'blocks' and a number of blocks"},
        CorruptCase{"RelativePath", valid_with("path /p", "path p"), "line 3 is not 'path' and an absolute path"},
        CorruptCase{"NoBlocks", valid_with("blocks 5", "blocks 0"), "line 5 is not 'blocks' and a number of blocks"},
        CorruptCase{"LeadingZero", valid_with("blocks 5", "blocks 05"),
                    "line 5 is not 'blocks' and a number of blocks"},
        CorruptCase{"Overflow", valid_with("blocks 5", "blocks 99999999999999999999999"),
                    "line 5 is not 'blocks' and a number of blocks"},
        CorruptCase{"TrailingGarbage", k_valid + "x\n", "it has 7 lines, not 6"},
        CorruptCase{"TrailingBlankLine", k_valid + "\n", "it has 7 lines, not 6"},
        CorruptCase{"AnotherLedgersRecord", valid_with("identity " + k_id, "identity " + k_other_id),
                    "it is the record of ledger bbbbbbbbbbbb..., not of aaaaaaaaaaaa..."},
        CorruptCase{"TooLarge", valid_with("path /p", "path /" + std::string(qf::k_max_trust_record_bytes, 'p')),
                    "it is longer than 8192 bytes"}),
    case_name);

// The identity becomes a file name inside the trust directory, so text with slashes could name a
// file elsewhere. The second refusal has the right length and fails on its uppercase digits alone.
TEST(TrustRecord, FileNamesComeFromAnIdentityOnly) {
    EXPECT_EQ(qf::trust_record_filename(k_id), k_id + ".trust");
    EXPECT_NE(failure_of([] { qf::trust_record_filename("../../etc/passwd"); }), "");
    EXPECT_NE(failure_of([] { qf::trust_record_filename(std::string(64, 'A')); }), "");
}

TEST(TrustRecord, TheKeyFingerprintIsTheSha256OfItsSubjectPublicKeyInfo) {
    // RFC 8032, test 1: the fingerprint as `openssl pkey -pubout -outform DER | sha256sum` gives it.
    const std::string seed = "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4"
                             "\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03\x1c\xae\x7f\x60";
    const qf::PkeyPtr key = qf::ed25519_from_seed(seed);
    const std::string expected = "06e3fd8fda29bb60ab59557de61edb0aecdb231134be30e75b455f8e1b792fa9";
    EXPECT_EQ(qf::signing_key_sha256(key.get()), expected);
    // The fingerprint covers the public part alone, so a holder of just the public key must arrive
    // at the same pin as the holder of the private key.
    const qf::PkeyPtr public_half = qf::ed25519_from_public_bytes(qf::ed25519_public_bytes(key.get()));
    EXPECT_EQ(qf::signing_key_sha256(public_half.get()), expected);
}

class TrustStore : public testing::Test {
protected:
    // Spells the file name out instead of calling trust_record_filename, so that a changed naming
    // scheme fails here. gtest builds a new fixture for each test, and with it a new `dir`.
    std::string record_file(const std::string& identity = k_id) const { return dir.file(identity + ".trust"); }
    TempDir dir;
};

TEST_F(TrustStore, AWrittenRecordIsOwnerOnlyAndReadBack) {
    // With the mask at 0, the mode 0600 checked below has to come from the writer itself; a mask
    // of 077 would turn 0666 into 0600 and hide a mode that is too wide. The mask belongs to the
    // whole process, so it is put back right after the write.
    const mode_t old_mask = umask(0);
    qf::write_trust_record(dir.path, record_at(5, k_digest5));
    umask(old_mask);
    EXPECT_EQ(slurp(record_file()), k_valid);
    EXPECT_EQ(mode_of(record_file()), 0600u);
    const qf::TrustLookup lookup = qf::look_up_trust(dir.path, k_id, "/p/demo.qfl");
    EXPECT_EQ(lookup.fault, "");
    ASSERT_TRUE(lookup.record);
    EXPECT_EQ(qf::format_trust_record(*lookup.record), k_valid);
    EXPECT_TRUE(lookup.displaced.empty());
    // Advanced, it is replaced in place with no temporary left behind.
    qf::write_trust_record(dir.path, record_at(7, k_digest7));
    EXPECT_EQ(qf::look_up_trust(dir.path, k_id, "/p/demo.qfl").record->blocks, 7u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{k_id + ".trust"});
    qf::remove_trust_record(dir.path, k_id);
    // The second call finds nothing to remove and must still succeed.
    qf::remove_trust_record(dir.path, k_id);
    EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST_F(TrustStore, NoRecordIsNeitherARecordNorAFault) {
    // An empty fault is what tells a ledger without a record from one whose record is unusable.
    // Both leave `record` empty, so a caller has to look at both fields.
    const qf::TrustLookup lookup = qf::look_up_trust(dir.path, k_id, "/p/demo.qfl");
    EXPECT_FALSE(lookup.record);
    EXPECT_EQ(lookup.fault, "");
}

// Each case plants something as the record of k_id; the lookup reports it as a fault, without
// blocking, and nothing in the directory changes.
struct PlantedCase {
    const char* name;
    // A plain function pointer, to which only lambdas without captures convert. They return void
    // because gtest's ASSERT macros leave the enclosing function with a bare return.
    void (*plant)(const std::string& path);
    std::string fault;
};

// TrustStore already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class PlantedTrustRecord : public TrustStore, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedTrustRecord, IsACorruptOrForeignRecord) {
    GetParam().plant(record_file());
    const qf::TrustLookup lookup = qf::look_up_trust(dir.path, k_id, "/p/demo.qfl");
    EXPECT_FALSE(lookup.record);
    EXPECT_EQ(lookup.fault, "trust record '" + record_file() + "' is corrupt or foreign: " + GetParam().fault);
    // The observation has no checkpoint, which gives no finding when nothing is stored, so the one
    // error here stems from the lookup's fault. The empty `store` means that the judgement does
    // not ask for the planted object to be overwritten.
    const qf::TrustJudgement judgement = qf::judge_trust(lookup, {k_id, "/p/demo.qfl", false, std::nullopt, ""});
    ASSERT_EQ(judgement.findings.size(), 1u);
    EXPECT_EQ(judgement.findings[0].kind, qf::FindingKind::error);
    EXPECT_EQ(judgement.findings[0].text, lookup.fault);
    EXPECT_FALSE(judgement.store);
}

// Apart from the wrong file types, the oversized file and the foreign record, the planted content
// is k_valid itself, so the kind of file, its owner or its mode is the one thing to refuse. A
// blocking open of a FIFO for reading waits for a writer, so a lookup that did this would hang the
// test.
INSTANTIATE_TEST_SUITE_P(
    Table, PlantedTrustRecord,
    testing::Values(
        PlantedCase{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                    "it is not a regular file"},
        PlantedCase{"Directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                    "it is not a regular file"},
        PlantedCase{"SymbolicLink",
                    [](const std::string& p) {
                        spit(p + ".real", k_valid);
                        ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
                    },
                    "it is a symbolic link"},
        PlantedCase{"OwnedByAnotherUser",
                    [](const std::string& p) {
                        spit(p, k_valid);
                        chmod(p.c_str(), 0600);
                        // Giving a file to another user takes privilege on Linux, so this case
                        // needs to run as root or with the matching capability. The expected fault
                        // is built from geteuid(), not from a fixed number.
                        ASSERT_EQ(chown(p.c_str(), 1001, 1001), 0);
                    },
                    "it is owned by user 1001, not by user " + std::to_string(geteuid())},
        PlantedCase{"WritableByOthers",
                    [](const std::string& p) {
                        spit(p, k_valid);
                        // chmod is not subject to the umask, so the file gets write permission for
                        // others whatever mask the test runs under.
                        chmod(p.c_str(), 0666);
                    },
                    "others can write it"},
        PlantedCase{"Huge",
                    [](const std::string& p) {
                        spit(p, k_valid + std::string(1 << 20, 'x'));
                        chmod(p.c_str(), 0600);
                    },
                    "it is longer than 8192 bytes"},
        PlantedCase{"AnotherLedgersRecord",
                    [](const std::string& p) {
                        // The file name says k_id but the content says k_other_id, so the identity
                        // inside the record is checked as well as the name.
                        spit(p, valid_with("identity " + k_id, "identity " + k_other_id));
                        chmod(p.c_str(), 0600);
                    },
                    "it is the record of ledger bbbbbbbbbbbb..., not of aaaaaaaaaaaa..."}),
    case_name);

TEST_F(TrustStore, AFifoInPlaceOfTheRecordIsNotWrittenThrough) {
    ASSERT_EQ(mkfifo(record_file().c_str(), 0600), 0);
    EXPECT_EQ(failure_of([&] { qf::write_trust_record(dir.path, record_at(5, k_digest5)); }),
              "cannot write trust record '" + record_file() + "': it is not a regular file");
    // lstat looks at the entry itself and not at what a link points to. It shows that the refused
    // write neither replaced nor removed the FIFO.
    struct stat st {};
    ASSERT_EQ(lstat(record_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(TrustStore, OtherLedgersLastSeenAtTheSamePathAreNamed) {
    // Four files lie in the directory and one may be named: the record with another identity and
    // the same path. The others drop out for a different path, unparsable content and a name that
    // is not a record's.
    qf::TrustRecord there = record_at(3, k_digest5, "/p/demo.qfl");
    there.identity = k_other_id;
    qf::write_trust_record(dir.path, there);
    qf::TrustRecord elsewhere = there;
    elsewhere.identity = std::string(64, 'e');
    elsewhere.path = "/q/demo.qfl";
    qf::write_trust_record(dir.path, elsewhere);
    spit(dir.file(std::string(64, '9') + ".trust"), "corrupt\n");  // passed over
    spit(dir.file("notes.txt"), "");
    const qf::TrustLookup lookup = qf::look_up_trust(dir.path, k_id, "/p/demo.qfl");
    EXPECT_FALSE(lookup.record);
    EXPECT_EQ(lookup.displaced, std::vector<std::string>{k_other_id});
}

// One run's findings against one stored state.
struct JudgementCase {
    const char* name;
    std::optional<qf::TrustRecord> record;
    qf::TrustObservation seen;
    // `kinds` sets how many findings are expected, and `texts` is read at the same indices, so the
    // two must be equally long. Both empty means a run without findings.
    std::vector<qf::FindingKind> kinds;
    std::vector<std::string> texts;  // each must appear in the finding of the same index
    // Empty means that the judgement must ask for no write, which holds for the unchanged state as
    // well as for each error in the table.
    std::optional<qf::TrustRecord> store;
};

// Marks the checkpoint as present in every case, so passing std::nullopt describes one that exists
// but did not verify. `at_recorded` is the digest that the ledger now stores at the record's last
// block: with a record of 5 blocks, k_forged there means that block 5 was rewritten.
qf::TrustObservation seen_with(std::optional<qf::SignedCheckpoint> signed_checkpoint, std::string at_recorded = "",
                               std::string path = "/p/demo.qfl") {
    return {k_id, std::move(path), true, std::move(signed_checkpoint), std::move(at_recorded)};
}

// The first digest is the one signed, the second the one the ledger holds at that block. Here they
// agree; cases about a checkpoint that the ledger does not hold build the struct directly with
// k_forged as the second.
qf::SignedCheckpoint signed_by(const std::string& key, std::size_t blocks, const std::string& digest) {
    return {key, blocks, digest, digest};
}

// Shares its name with qf::TrustJudgement, so the tests must write qf:: to get the result type and
// not this fixture.
class TrustJudgement : public testing::TestWithParam<JudgementCase> {};

TEST_P(TrustJudgement, FindsWhatTheRecordAndTheRunDisagreeOn) {
    const JudgementCase& c = GetParam();
    const qf::TrustJudgement judgement = qf::judge_trust({c.record, "", {}}, c.seen);
    ASSERT_EQ(judgement.findings.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
        EXPECT_EQ(judgement.findings[i].kind, c.kinds[i]) << judgement.findings[i].text;
        EXPECT_NE(judgement.findings[i].text.find(c.texts[i]), std::string::npos) << judgement.findings[i].text;
        EXPECT_EQ(judgement.findings[i].text.find('\n'), std::string::npos);
        EXPECT_FALSE(judgement.findings[i].text.starts_with("quillfen"));
    }
    ASSERT_EQ(judgement.store.has_value(), c.store.has_value());
    if (c.store) {
        // Comparing the formatted text covers all five fields at once and shows both records in
        // full when they differ.
        EXPECT_EQ(qf::format_trust_record(*judgement.store), qf::format_trust_record(*c.store));
    }
}

constexpr auto E = qf::FindingKind::error;
constexpr auto N = qf::FindingKind::notice;

// Against a record of 5 blocks the key comes first: another key with only 3 blocks gives one
// error, about the key. With the pinned key, fewer blocks, or 5 blocks with another digest, is a
// rollback; 7 blocks are one too if block 5 no longer stores the recorded digest, and otherwise
// advance the record to 7. A checkpoint that is unverified, or that the ledger does not hold,
// gives neither finding nor record. A new path alone stores a record with the path changed and
// says so in a notice.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustJudgement,
    testing::Values(
        JudgementCase{"NeverCheckpointedIsLeftAlone", std::nullopt, {k_id, "/p/demo.qfl", false, std::nullopt, ""},
                      {}, {}, std::nullopt},
        JudgementCase{"AnUnverifiedFirstCheckpointPinsNothing", std::nullopt, seen_with(std::nullopt), {}, {},
                      std::nullopt},
        JudgementCase{"AFirstCheckpointThatTheLedgerDoesNotHoldPinsNothing", std::nullopt,
                      seen_with(qf::SignedCheckpoint{k_key, 5, k_digest5, k_forged}), {}, {}, std::nullopt},
        JudgementCase{"TheFirstVerifiedCheckpointPinsItsKey", std::nullopt, seen_with(signed_by(k_key, 5, k_digest5)),
                      {N}, {"pinned the checkpoint key sha256:" + k_key + " for the ledger at '/p/demo.qfl'"},
                      record_at(5, k_digest5)},
        JudgementCase{"StripIsDetected", record_at(5, k_digest5), {k_id, "/p/demo.qfl", false, std::nullopt, ""},
                      {E}, {"the checkpoint is missing: the trust record holds 5 blocks ending in 555555555555..."},
                      std::nullopt},
        JudgementCase{"RollBackToFewerBlocksIsDetected", record_at(5, k_digest5),
                      seen_with(signed_by(k_key, 3, k_forged)), {E},
                      {"the ledger was rolled back: the checkpoint signs 3 blocks ending in ffffffffffff..., "
                       "the trust record holds 5 blocks ending in 555555555555..."},
                      std::nullopt},
        JudgementCase{"RollBackToAnotherDigestAtTheSameCountIsDetected", record_at(5, k_digest5),
                      seen_with(signed_by(k_key, 5, k_forged)), {E},
                      {"rolled back: the checkpoint signs 5 blocks ending in ffffffffffff..."}, std::nullopt},
        JudgementCase{"ALongerCheckpointOverARewrittenRecordedBlockIsDetected", record_at(5, k_digest5),
                      seen_with(signed_by(k_key, 7, k_digest7), k_forged), {E},
                      {"rolled back and rewritten: block 5 stores ffffffffffff..., the trust record holds 5 blocks"},
                      std::nullopt},
        JudgementCase{"ReKeyIsDetected", record_at(5, k_digest5), seen_with(signed_by(k_other_key, 7, k_digest7)),
                      {E},
                      {"the checkpoint is signed by key sha256:" + k_other_key +
                       ", not by the key pinned for this ledger, sha256:" + k_key},
                      std::nullopt},
        JudgementCase{"ReKeyWithRollBackIsOneError", record_at(5, k_digest5),
                      seen_with(signed_by(k_other_key, 3, k_forged)), {E}, {"not by the key pinned"}, std::nullopt},
        JudgementCase{"ALongerCheckpointAdvancesTheRecord", record_at(5, k_digest5),
                      seen_with(signed_by(k_key, 7, k_digest7), k_digest5), {}, {}, record_at(7, k_digest7)},
        JudgementCase{"TheSameStateStoresNothing", record_at(5, k_digest5), seen_with(signed_by(k_key, 5, k_digest5)),
                      {}, {}, std::nullopt},
        JudgementCase{"AMovedLedgerIsFollowedAndSaidSo", record_at(5, k_digest5),
                      seen_with(signed_by(k_key, 5, k_digest5), "", "/q/demo.qfl"), {N},
                      {"this ledger was last seen at '/p/demo.qfl'"}, record_at(5, k_digest5, "/q/demo.qfl")},
        JudgementCase{"ACheckpointTheLedgerDoesNotHoldDoesNotAdvance", record_at(5, k_digest5),
                      seen_with(qf::SignedCheckpoint{k_key, 7, k_digest7, k_forged}), {}, {}, std::nullopt},
        JudgementCase{"AnUnverifiedCheckpointIsLeftToTheCheckpointCheck", record_at(5, k_digest5),
                      seen_with(std::nullopt), {}, {}, std::nullopt}),
    case_name);

TEST(TrustJudgementOfPlaces, AnotherLedgerWhereACheckpointedOneWasIsAnError) {
    // A ledger rewritten from its first block, or swapped for another, has another identity.
    const qf::TrustLookup stored{std::nullopt, "", {k_other_id}};
    // The error must not depend on a checkpoint. The same observation without a displaced ledger
    // would pin its key as a first checkpoint, so the empty `store` shows that the displaced
    // ledger prevents that pin.
    for (const bool with_checkpoint : {false, true}) {
        qf::TrustObservation seen = seen_with(signed_by(k_key, 5, k_digest5));
        seen.checkpoint_present = with_checkpoint;
        const qf::TrustJudgement judgement = qf::judge_trust(stored, seen);
        ASSERT_EQ(judgement.findings.size(), 1u);
        EXPECT_EQ(judgement.findings[0].kind, qf::FindingKind::error);
        EXPECT_EQ(judgement.findings[0].text,
                  "the checkpointed ledger last seen at '/p/demo.qfl' was replaced: its first block stored "
                  "bbbbbbbbbbbb..., this ledger's stores aaaaaaaaaaaa...");
        EXPECT_FALSE(judgement.store);
    }
}

TEST(TrustRepin, ChangesOnlyThePinAndTheNewKeyMustStillExtendTheRecord) {
    const qf::TrustJudgement repinned = qf::repin_trust(record_at(5, k_digest5), k_other_key);
    ASSERT_TRUE(repinned.store);
    // Blocks and digest are carried over unchanged, so a new key does not reset how far the ledger
    // had come.
    qf::TrustRecord expected = record_at(5, k_digest5);
    expected.signing_key_sha256 = k_other_key;
    EXPECT_EQ(qf::format_trust_record(*repinned.store), qf::format_trust_record(expected));
    ASSERT_EQ(repinned.findings.size(), 1u);
    EXPECT_EQ(repinned.findings[0].kind, qf::FindingKind::notice);
    EXPECT_EQ(repinned.findings[0].text, "pinned the checkpoint key sha256:" + k_other_key +
                                             " for the ledger at '/p/demo.qfl' in place of sha256:" + k_key);
    // The new key's checkpoint now passes, but a rolled-back one by it still does not.
    const qf::TrustLookup stored{repinned.store, "", {}};
    EXPECT_TRUE(qf::judge_trust(stored, seen_with(signed_by(k_other_key, 6, k_digest7))).store);
    // 4 blocks fall short of the 5 kept from before the new pin, while the 6 above exceed them and
    // yield a record to store.
    const auto rolled = qf::judge_trust(stored, seen_with(signed_by(k_other_key, 4, k_digest7)));
    ASSERT_EQ(rolled.findings.size(), 1u);
    EXPECT_NE(rolled.findings[0].text.find("rolled back"), std::string::npos);
    // Re-pinning the pinned key changes nothing.
    const qf::TrustJudgement same = qf::repin_trust(record_at(5, k_digest5), k_key);
    // Neither a record nor a notice, so repeating the same pin is silent and causes no write.
    EXPECT_FALSE(same.store);
    EXPECT_TRUE(same.findings.empty());
}

}  // namespace
