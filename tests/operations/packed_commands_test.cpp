/*
 * Exercises packing a ledger into an encrypted file and unpacking it again, against real files in
 * a temporary directory. A fixture builds a small project, and tests then alter the ledger, the
 * packed file or the key before calling pack or unpack. They check the result by the bytes left on
 * disk, the thrown message and the directory listing. The packed layout they rely on is the
 * wrapped session key, a 16-byte nonce, a 16-byte tag and then ciphertext as long as the ledger
 * with LF line ends. Ledger and CSV are often overwritten with stale text before unpacking, so
 * that a file left untouched can be told from one written anew. The last tests go through the
 * command-line tool and check its output and exit status.
 */
#include "operations/packed_commands.hpp"

#include "common/names.hpp"
#include "common/text.hpp"
#include "formats/chain.hpp"
#include "crypto/value_cipher.hpp"
#include "operations/ledger_commands.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qftest::failure_of;
using qftest::exists;
using qftest::list_dir;
using qftest::slurp;
using qftest::spit;
using qftest::test_data;

// The fixture pairs are 4096-bit: k = 512, so the ciphertext starts at 544.
constexpr std::size_t k_k = 512;
// The 32 bytes after the wrapped key are the nonce at 512 to 527 and the tag at 528 to 543.
constexpr std::size_t k_header = k_k + 32;

// Resumes the search after each inserted text, so a replacement that contains the pattern, such as
// LF to CR LF, is not matched again. The pattern must not be empty: an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}


// Building the project is left to make_project rather than done in set-up, because several tests
// put their own ledger text in place and need no real chain.
class PackedLedger : public testing::Test {
protected:
    // A sound two-block ledger whose last snapshot holds a plain cell, a cell for pair a and one for pair b.
    void make_project() {
        // This gives the first block; the update below appends the second from the CSV written in
        // between, so the order matters.
        qf::initialize_project(files);
        // Kept in a member so that a test can look for this exact ciphertext in the CSV after
        // unpacking with the key of pair a, which cannot open it.
        cell_b = qf::encrypt_text(pub_b, "for b", {});
        spit(csv, "name,secret,other\r\nplain," + qf::encrypt_text(pub_a, "for a", {}) + "," + cell_b + "\r\n");
        qf::update_ledger(files, qf::k_public_key_file, qf::k_update_comment, std::nullopt, {});
    }

    // Returns the number of bad blocks reported and, on request, hands out their list. A refusal
    // is thrown, not counted, so it passes through to the caller and leaves the list as it was.
    int unpack(const std::string& skf, std::vector<qf::BadBlock>* bad = nullptr) {
        const qf::Report report = qf::unpack_chain(files, skf, qf::k_signing_public_key_file);
        if (bad != nullptr) {
            *bad = report.bad;
        }
        return report.errors;
    }

    // Must stay the first member: members are initialised in declaration order, and the project
    // name and the paths below are built from this directory.
    qftest::TempDir dir;
    const std::string project = dir.file("demo");
    const qf::Project files = qf::project_named(project);
    const std::string qfl = project + ".qfl";
    const std::string qfk = project + ".qfk";
    const std::string csv = project + ".csv";
    const std::string pub_a = test_data("pair_a/public.qfp");
    const std::string sec_a = test_data("pair_a/secret.qfs");
    const std::string pub_b = test_data("pair_b/public.qfp");
    const std::string sec_b = test_data("pair_b/secret.qfs");
    std::string cell_b;
};

TEST_F(PackedLedger, PackLeavesTheLedgerAndUnpackGivesItBackWithItsSnapshot) {
    make_project();
    const std::string ledger = slurp(qfl);
    // Pack turns line ends into LF, so the size and equality checks below hold only for a ledger
    // that has no CR to begin with.
    ASSERT_EQ(ledger.find('\r'), std::string::npos);

    EXPECT_NO_THROW(qf::pack_ledger(files, pub_a, {}));
    EXPECT_EQ(slurp(qfl), ledger);
    const std::string packed = slurp(qfk);
    ASSERT_EQ(packed.size(), k_header + ledger.size());
    EXPECT_NE(packed.substr(k_header), ledger);

    // What extraction of the original ledger gives is what unpack must leave as the working CSV.
    const std::string reference_csv = dir.file("reference.csv");
    // A copy of the project that differs only in its CSV path, so extraction writes the reference
    // beside the working CSV instead of over it.
    qf::Project reference = files;
    reference.csv = reference_csv;
    qf::extract_csv(reference, sec_a);
    // Without stale contents here, an unpack that wrote nothing would still pass the comparisons
    // below.
    spit(qfl, "stale ledger");
    spit(csv, "stale csv\r\n");

    EXPECT_EQ(unpack(sec_a), 0);
    EXPECT_EQ(slurp(qfl), ledger);
    EXPECT_EQ(slurp(csv), slurp(reference_csv));
    // The cell for pair a comes back as plain text between its commas, while the cell for pair b
    // stays encrypted exactly as it was stored.
    EXPECT_NE(slurp(csv).find(",for a,"), std::string::npos);
    EXPECT_NE(slurp(csv).find(cell_b), std::string::npos);
    EXPECT_EQ(slurp(qfk), packed);
}

TEST_F(PackedLedger, EveryPackDrawsFreshSecretsAndEachUnpacks) {
    make_project();
    const std::string ledger = slurp(qfl);
    qf::pack_ledger(files, pub_a, {});
    const std::string first = slurp(qfk);
    qf::pack_ledger(files, pub_a, {});
    const std::string second = slurp(qfk);

    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(first.substr(0, k_k), second.substr(0, k_k));           // session key and OAEP seed
    EXPECT_NE(first.substr(k_k, 16), second.substr(k_k, 16));         // nonce
    EXPECT_NE(first.substr(k_header), second.substr(k_header));       // ciphertext
    for (const std::string& packed : {first, second}) {
        spit(qfk, packed);
        // With the ledger gone, the comparison below can only succeed if this unpack wrote it.
        std::remove(qfl.c_str());
        EXPECT_EQ(unpack(sec_a), 0);
        EXPECT_EQ(slurp(qfl), ledger);
    }
}

TEST_F(PackedLedger, APrivateKeyFilePacksForItsOwnPair) {
    make_project();
    const std::string ledger = slurp(qfl);
    // The private key file serves as the packing key here, and the same file then unpacks the
    // result.
    EXPECT_NO_THROW(qf::pack_ledger(files, sec_a, {}));
    EXPECT_EQ(slurp(qfk).size(), k_header + ledger.size());
    std::remove(qfl.c_str());
    EXPECT_EQ(unpack(sec_a), 0);
    EXPECT_EQ(slurp(qfl), ledger);
}

TEST_F(PackedLedger, LineEndsComeBackAsLf) {
    make_project();
    const std::string ledger = slurp(qfl);
    const std::size_t first_lf = ledger.find('\n');
    ASSERT_NE(first_lf, std::string::npos);
    // The first case adds one byte per line on disk and the second swaps one byte for another.
    // Both must pack to the size of the LF ledger, which shows that the change happens before
    // encryption.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CR LF throughout", replace_all(ledger, "\n", "\r\n")},
        {"one lone CR", std::string(ledger).replace(first_lf, 1, "\r")},
    };
    for (const auto& [name, on_disk] : cases) {
        SCOPED_TRACE(name);
        spit(qfl, on_disk);
        qf::pack_ledger(files, pub_a, {});
        EXPECT_EQ(slurp(qfk).size(), k_header + ledger.size());
        // Only the packed copy gets LF line ends; pack leaves the ledger on disk with the ones it
        // had. The unpack that follows is what rewrites it.
        EXPECT_EQ(slurp(qfl), on_disk);
        EXPECT_EQ(unpack(sec_a), 0);
        EXPECT_EQ(slurp(qfl), ledger);
    }
}

// pack reads the ledger in pieces of 512 KiB: characters, CR LF pairs and lines that straddle a
// boundary must come through as if the file were read whole.
TEST_F(PackedLedger, LedgerReadInPiecesComesBackWhole) {
    make_project();
    const std::string ledger = slurp(qfl);
    const std::size_t boundary = std::size_t{1} << 19;
    const std::string opening = "<Quillfen>";
    // A search from the end limited to position 0 is a prefix test. The helper below cuts this tag
    // off the ledger and puts it back with a comment behind it, so the ledger must start with
    // exactly these bytes.
    ASSERT_EQ(ledger.rfind(opening, 0), 0u);
    // A comment after the root's start tag, whose bytes at `at` are `what`, among accented
    // characters and line ends that run over every boundary.
    const auto with_comment = [&](std::size_t at, const std::string& what) {
        // The comment adds bulk without touching the blocks, so the chain still validates with 0
        // errors.
        std::string text = opening + "<!--";
        std::size_t written = 0;
        // Grows the text to exactly `end` bytes in two-byte steps, with one space if a single byte
        // is left over. For end = 524287, the 14 opening bytes grow to 524286 and a space fills
        // the last one, so `what` starts on the final byte of the first piece. The text must not
        // already be longer than `end`, or the unsigned difference would wrap.
        const auto fill_to = [&](std::size_t end) {
            while (text.size() + 2 <= end) {
                // Both alternatives are two bytes wide, so the occasional line end does not shift
                // the alignment.
                text += ++written % 1000 == 0 ? "\n " : "\xc3\xa9";
            }
            text.append(end - text.size(), ' ');
        };
        fill_to(at);
        text += what;
        // Running on to the third boundary makes the pieces after the tested spot full of
        // multi-byte characters too.
        fill_to(3 * boundary);
        return text + "-->" + ledger.substr(opening.size());
    };
    // CR LF pairs must go first: replacing single CRs first would turn each pair into two line
    // ends. The four bytes CR LF CR CR thus become three LFs.
    const auto lf_only = [](std::string text) {
        text = replace_all(text, "\r\n", "\n");
        return replace_all(text, "\r", "\n");
    };
    // The offsets choose how a sequence is split. A four-byte character at boundary - 1 leaves one
    // byte in the first piece and three in the next; at boundary - 3 it is three and one. A CR on
    // the last byte cannot be judged until the next piece shows whether an LF follows: CR LF gives
    // one line end, CR and x give a line end and the x.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a four-byte character from the last byte on", with_comment(boundary - 1, "\xf0\x9f\x98\x80")},
        {"a four-byte character from the third last byte", with_comment(boundary - 3, "\xf0\x9f\x98\x80")},
        {"a two-byte character across", with_comment(boundary - 1, "\xc3\xa9")},
        {"CR LF across", with_comment(boundary - 1, "\r\n")},
        {"a lone CR last", with_comment(boundary - 1, "\rx")},
        {"CR LF across the second boundary", with_comment(2 * boundary - 1, "\r\n\r\r")},
    };
    for (const auto& [name, on_disk] : cases) {
        SCOPED_TRACE(name);
        spit(qfl, on_disk);
        ASSERT_NO_THROW(qf::pack_ledger(files, pub_a, {}));
        const std::string expected = lf_only(on_disk);
        EXPECT_EQ(slurp(qfk).size(), k_header + expected.size());
        EXPECT_EQ(unpack(sec_a), 0);
        // Compared as a bool so that a mismatch does not print more than a megabyte of text twice.
        EXPECT_EQ(slurp(qfl) == expected, true);
    }
    // A fault past the first piece is placed by line and column in the whole file.
    for (const std::size_t at : {boundary - 1, boundary, boundary + 7, 2 * boundary + 1}) {
        // The two-byte character fills at - 2 and at - 1, which puts 0xff, a byte that never
        // occurs in UTF-8, exactly at `at`. The first two offsets make it the last byte of the
        // first piece and the first byte of the second.
        const std::string on_disk = with_comment(at - 2, "\xc3\xa9\xff");
        spit(qfl, on_disk);
        // The expected line and column come from the whole text, so a count that restarted with
        // each piece would not match.
        const qf::TextPosition where = qf::position_of(on_disk, at);
        EXPECT_EQ(failure_of([&] { qf::pack_ledger(files, pub_a, {}); }),
                  "ledger '" + qfl + "' is not valid UTF-8 (line " + std::to_string(where.line) + ", column " +
                      std::to_string(where.column) + ")")
            << at;
    }
}

TEST_F(PackedLedger, BrokenChainIsCountedAndTheWorkingCsvKept) {
    make_project();
    // The new text has the same length and differs only in case, so the ledger still parses and
    // just the digest of the first block stops matching.
    const std::string broken =
        replace_all(slurp(qfl), "Create Your New CSV Content Here", "Create Your New CSV Content HERE");
    spit(qfl, broken);
    // Pack does not check the chain, so a ledger with a bad block is packed like any other.
    EXPECT_NO_THROW(qf::pack_ledger(files, pub_a, {}));
    spit(qfl, "stale ledger");
    spit(csv, "working csv\r\n");

    std::vector<qf::BadBlock> bad;
    EXPECT_EQ(unpack(sec_a, &bad), 1);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].position, 1u);
    // Bad blocks do not stop the ledger from being restored; only the CSV is withheld, since it is
    // written for a chain without errors.
    EXPECT_EQ(slurp(qfl), broken);
    EXPECT_EQ(slurp(csv), "working csv\r\n");
}

TEST_F(PackedLedger, EmptyLedgerPacksToTheHeaderAloneAndFailsAfterUnpacking) {
    spit(qfl, "");
    EXPECT_NO_THROW(qf::pack_ledger(files, pub_a, {}));
    // Empty text gives empty ciphertext, leaving the 544 bytes of wrapped key, nonce and tag.
    EXPECT_EQ(slurp(qfk).size(), k_header);

    spit(qfl, "stale ledger");
    spit(csv, "working csv\r\n");
    // The tag of the empty text verifies, so the empty ledger replaces the stale one before
    // reading it as a ledger fails. The CSV step is never reached.
    EXPECT_THROW(unpack(sec_a), std::runtime_error);
    EXPECT_EQ(slurp(qfl), "");
    EXPECT_EQ(slurp(csv), "working csv\r\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
}

// Anything but the untouched file and the matching private key is refused before a byte is written.
TEST_F(PackedLedger, TamperedFileOrWrongKeyFailsAndWritesNothing) {
    spit(qfl, "<Quillfen>any ledger text will do here, it is never parsed before the tag verifies</Quillfen>\n");
    qf::pack_ledger(files, pub_a, {});
    const std::string packed = slurp(qfk);
    // At least two ciphertext bytes are needed for the first and last ciphertext cases to hit
    // different bytes.
    ASSERT_GT(packed.size(), k_header + 1);

    // Builds a change that flips the masked bits of one byte. The returned function outlives this
    // call, so it holds the offset and mask by value.
    const auto flip = [](std::size_t at, int mask = 0x01) {
        return [at, mask](std::string& bytes) { bytes[at] = static_cast<char>(bytes[at] ^ mask); };
    };
    const auto cut_to = [](std::size_t size) { return [size](std::string& bytes) { bytes.resize(size); }; };
    const auto unchanged = [](std::string&) {};
    const std::string unwrap = "cannot unwrap the session key";
    const std::string forged = "fails authentication";
    struct Case {
        std::string name;
        std::function<void(std::string&)> change;
        std::string skf;
        std::string message;  // a part of the diagnostic
    };
    // The expected message shows which step refuses. Damage within the first 512 bytes, or a
    // private key of another pair, fails at unwrapping; damage from byte 512 on passes that step
    // and fails at the tag. Files too short to hold the header, even an empty one, are reported as
    // failing authentication as well.
    const std::vector<Case> cases = {
        {"first bit of the wrapped key", flip(0, 0x80), sec_a, unwrap},
        {"last bit of the wrapped key", flip(k_k - 1), sec_a, unwrap},
        {"a bit of the nonce", flip(k_k), sec_a, forged},
        {"last bit of the nonce", flip(k_k + 15, 0x80), sec_a, forged},
        {"a bit of the tag", flip(k_k + 16), sec_a, forged},
        {"last bit of the tag", flip(k_header - 1, 0x80), sec_a, forged},
        {"first bit of the ciphertext", flip(k_header), sec_a, forged},
        {"last bit of the ciphertext", flip(packed.size() - 1, 0x80), sec_a, forged},
        {"one byte cut off", cut_to(packed.size() - 1), sec_a, forged},
        {"the whole ciphertext cut off", cut_to(k_header), sec_a, forged},
        {"cut to k + 31 bytes", cut_to(k_header - 1), sec_a, forged},
        {"cut to the wrapped key", cut_to(k_k), sec_a, forged},
        {"cut to nothing", cut_to(0), sec_a, forged},
        {"a byte appended", [](std::string& bytes) { bytes.push_back('\0'); }, sec_a, forged},
        {"the private key of another pair", unchanged, sec_b, unwrap},
        {"a public key file", unchanged, pub_a, "holds no private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact packed bytes, so changes do not add up.
        std::string bytes = packed;
        c.change(bytes);
        spit(qfk, bytes);
        spit(qfl, "old ledger\n");
        spit(csv, "old csv\r\n");

        const std::string message = failure_of([&] { unpack(c.skf); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(slurp(qfl), "old ledger\n");
        EXPECT_EQ(slurp(csv), "old csv\r\n");
        // A refused packed file is left as it was, and the listing below shows that no temporary
        // stays behind.
        EXPECT_EQ(slurp(qfk), bytes);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
    }
}

// unpack of a ledger of many pieces over each kind of ledger in place: it replaces one that its chain
// extends, the same ledger included, and writes beside one that its chain does not extend.
TEST_F(PackedLedger, LargeLedgerReplacesTheOneInPlaceOnlyWhenItsChainExtendsIt) {
    qf::initialize_project(files);
    // Taken before the update, so this is the one-block chain that the two-block ledger extends.
    const std::string older = slurp(qfl);
    std::string rows = "id,note\r\n";
    // More than 6 MiB of rows makes the ledger span many pieces.
    for (std::size_t i = 0; rows.size() < (std::size_t{6} << 20); ++i) {
        rows += std::to_string(i) + ",row " + std::to_string(i) + "\r\n";
    }
    spit(csv, rows);
    qf::update_ledger(files, qf::k_public_key_file, qf::k_update_comment, std::nullopt, {});
    const std::string newer = slurp(qfl);
    qf::pack_ledger(files, pub_a, {});
    const std::string packed = slurp(qfk);

    std::string other_hash = newer;
    // The 6 skips the tag itself and lands on the first character of the last stored hash.
    // Swapping it for a different digit keeps the length and structure, so only the hash
    // comparison can tell the two chains apart.
    const std::size_t digit = other_hash.rfind("<hash>") + 6;
    other_hash[digit] = other_hash[digit] == '0' ? '1' : '0';
    // Only the structure and stored hashes of the chain in place count, not whether its digests hold.
    std::string other_comment = newer;
    const std::size_t letter = other_comment.rfind("<comment>") + 9;
    other_comment[letter] = other_comment[letter] == 'x' ? 'y' : 'x';
    struct Case {
        std::string name;
        std::string in_place;
        bool replaced;
    };
    // A file that is no ledger has no chain to lose and is replaced. A differing last hash means
    // that the chain in place holds a block the unpacked one lacks, so it is kept.
    const std::vector<Case> cases = {
        {"the same ledger", newer, true},
        {"an older chain", older, true},
        {"the same chain, another comment", other_comment, true},
        {"as long, not a ledger", std::string(newer.size(), 'x'), true},
        {"as long, another last hash", other_hash, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(qfl, c.in_place);
        spit(csv, "old csv\r\n");
        const std::string unpacked = qfl + ".unpacked";
        if (c.replaced) {
            EXPECT_EQ(unpack(sec_a), 0);
            EXPECT_TRUE(slurp(qfl) == newer);
            EXPECT_TRUE(slurp(csv) == rows);
            EXPECT_FALSE(exists(unpacked));
        } else {
            // Both chains have 2 blocks, so the refusal comes from the differing hash and not from
            // the length.
            EXPECT_EQ(failure_of([&] { unpack(sec_a); }),
                      "kept '" + qfl + "': the unpacked chain of 2 blocks does not begin with its 2 blocks; it was "
                      "written to '" + unpacked + "'");
            EXPECT_TRUE(slurp(qfl) == c.in_place);
            EXPECT_TRUE(slurp(unpacked) == newer);
            EXPECT_EQ(slurp(csv), "old csv\r\n");
            // Removed so that the listing below can be the same three files for both outcomes.
            std::remove(unpacked.c_str());
        }
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
    }

    // Altered anywhere, it releases nothing however far the text was read.
    for (const std::size_t at : {k_header, k_header + (std::size_t{3} << 20), packed.size() - 1}) {
        SCOPED_TRACE(at);
        std::string bytes = packed;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x04);
        spit(qfk, bytes);
        // An older chain would be replaced by an intact packed file, so its survival is due to the
        // failed tag alone.
        spit(qfl, older);
        spit(csv, "old csv\r\n");
        EXPECT_NE(failure_of([&] { unpack(sec_a); }).find("fails authentication"), std::string::npos);
        EXPECT_TRUE(slurp(qfl) == older);
        EXPECT_EQ(slurp(csv), "old csv\r\n");
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
    }
}

// An authentic ledger whose text stops reading early is still written whole, and fails as it would
// when read from the file: in place when no chain is there, and not at all over a chain.
TEST_F(PackedLedger, AuthenticLedgerThatDoesNotReadIsWrittenWholeBeforeItFails) {
    make_project();
    const std::string chain = slurp(qfl);
    // Reading stops in the first line, with 7 MiB still to come, so a writer that stopped with the
    // parser would leave a short file. The two start tags take 10 and 7 characters; the closing
    // tag opens at column 18 and its name starts at column 20, the place reported.
    const std::string broken = "<Quillfen><block></Quillfen>\n<!--" + std::string(std::size_t{7} << 20, 'z') + "-->\n";
    spit(qfl, broken);
    qf::pack_ledger(files, pub_a, {});
    // Starts with the quote that closes the path, since the path in front of it differs between
    // the two halves of the test.
    const std::string cause = "': mismatched tag at line 1, column 20";

    spit(qfl, "old ledger\n");
    spit(csv, "old csv\r\n");
    EXPECT_EQ(failure_of([&] { unpack(sec_a); }), "cannot parse ledger '" + qfl + cause);
    EXPECT_TRUE(slurp(qfl) == broken);
    EXPECT_EQ(slurp(csv), "old csv\r\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));

    // Over a chain, the diagnostic names the unpacked ledger's temporary, which is then gone.
    spit(qfl, chain);
    const std::string message = failure_of([&] { unpack(sec_a); });
    // Only the start of the temporary's name is compared, because the rest of it is not fixed.
    EXPECT_EQ(message.rfind("cannot parse ledger '" + dir.file(".demo.qfl."), 0), 0u) << message;
    EXPECT_NE(message.find(cause), std::string::npos) << message;
    EXPECT_TRUE(slurp(qfl) == chain);
    EXPECT_EQ(slurp(csv), "old csv\r\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
}

// A pack that fails writes nothing: an old packed file stays as it was, and no temporary is left.
TEST_F(PackedLedger, FailedPackKeepsTheOldPackedFile) {
    struct Case {
        std::string name;
        const char* ledger;  // nullptr: no ledger file
        std::string key;
        std::string message;
    };
    // Each message names the step expected to fail. In the UTF-8 case, 0xe9 announces a multi-byte
    // character but is followed by a plain '<'.
    const std::vector<Case> cases = {
        // The ledger is read first: its failure is reported even though the key file is missing too.
        {"no ledger", nullptr, dir.file("missing.qfp"), "demo.qfl"},
        {"ledger not UTF-8", "<Quillfen>caf\xe9</Quillfen>", pub_a, "not valid UTF-8"},
        {"no key file", "<Quillfen/>", dir.file("missing.qfp"), "missing.qfp"},
        {"key under 74 bytes", "<Quillfen/>", test_data("small/public_512.qfp"), "at least 74"},
    };
    for (const Case& c : cases) {
        // Run both ways because a failed pack must neither damage an existing packed file nor
        // leave a new one behind.
        for (const bool had_packed : {true, false}) {
            SCOPED_TRACE(c.name + (had_packed ? ", over an old packed file" : ", with no packed file"));
            std::remove(qfl.c_str());
            std::remove(qfk.c_str());
            if (c.ledger != nullptr) {
                spit(qfl, c.ledger);
            }
            if (had_packed) {
                spit(qfk, "old packed ledger");
            }
            // Taken after the case's files are in place, so an equal listing afterwards rules out
            // both a new packed file and a leftover temporary.
            const std::vector<std::string> before = list_dir(dir.path);

            const std::string message = failure_of([&] { qf::pack_ledger(files, c.key, {}); });
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_EQ(list_dir(dir.path), before);
            if (had_packed) {
                EXPECT_EQ(slurp(qfk), "old packed ledger");
            }
        }
    }
}

// The commands as the user runs them: report lines, statuses, and the default key file names.
class PackCommands : public PackedLedger {
protected:
    // Runs the tool inside the temporary directory, so the bare name "demo" and the default key
    // file names resolve there.
    qftest::ToolRun run(const std::vector<std::string>& args) { return qftest::run_tool(args, dir.path); }
};

TEST_F(PackCommands, PackAndUnpackReportAndSetTheStatus) {
    make_project();
    const std::string ledger = slurp(qfl);
    // Copied under the names the tool looks for when no key option is given; the first pack and
    // unpack below pass none.
    qftest::copy_file(pub_a, dir.file("public.qfp"));
    qftest::copy_file(sec_a, dir.file("secret.qfs"));

    auto packed = run({"pack", "demo"});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.out, "The Ledger has been sucessfully packed with 0 errors.\n");
    EXPECT_EQ(slurp(qfk).size(), k_header + ledger.size());

    std::remove(qfl.c_str());
    auto unpacked = run({"unpack", "demo"});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, "The Quillfen has been validated with 0 errors\n");
    EXPECT_EQ(slurp(qfl), ledger);

    // Alters the text of an update comment, which breaks one block's digest. Pack still returns 0;
    // unpack reports the error count and returns 1.
    spit(qfl, replace_all(ledger, "Quillfen Updated", "Quillfen updated"));
    ASSERT_EQ(run({"pack", "demo", "-pbkf", pub_a}).status, 0);
    auto broken = run({"unpack", "demo", "--secretkeyfile", sec_a});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "The Quillfen has been validated with 1 errors\n");
}

TEST_F(PackCommands, RefusedUnpackPrintsOnlyTheDiagnostic) {
    spit(qfl, "<Quillfen/>");
    ASSERT_EQ(run({"pack", "demo", "-pbkf", pub_a}).status, 0);
    spit(qfl, "old ledger\n");

    auto refused = run({"unpack", "demo", "-skf", sec_b});
    // Status 3 marks a refusal, as opposed to 1 for a ledger that was unpacked but has bad blocks.
    // The report line is absent because no validation took place.
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("quillfen: error: ", 0), 0u) << refused.err;
    EXPECT_EQ(slurp(qfl), "old ledger\n");
    // The test never creates a CSV, so its absence shows that the refused unpack did not write
    // one.
    EXPECT_FALSE(exists(csv));
}

}  // namespace
