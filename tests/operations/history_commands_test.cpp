/*
 * Writes small and large ledgers into a temporary directory, calls the log, extract and diff
 * functions on them directly, and compares output and failure messages with literal text. The
 * helpers build chains whose digests match, so a test starts from an intact ledger and damages it
 * by replacing text. Ledger, CSV and project share one base name in the fixture, so a file a test
 * writes is the one the functions read. Diff text arrives in pieces through a callback and is
 * joined before it is compared. Values encrypted for pair_b play the part of cells that the usual
 * key, from pair_a, cannot open.
 */
#include "operations/history_commands.hpp"

#include "common/names.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/chain.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qftest::slurp;
using qftest::spit;

const std::string k_secret_a = qftest::test_data("pair_a/secret.qfs");
const std::string k_public_a = qftest::test_data("pair_a/public.qfp");
const std::string k_public_b = qftest::test_data("pair_b/public.qfp");

// A block with a digest that matches, chained on `previous`.
std::string block(const std::string& previous, const std::string& csv, const std::string& comment,
                  std::string* hash_out) {
    // Fixed, so that the expected diff headers can spell it out. The same string goes into the
    // digest and into the element, which must agree for the block to count as intact.
    const std::string datetime = "Thu Jan  2 03:05:00 2025 UTC";
    *hash_out = qf::hash_block(previous, csv, comment, datetime);
    // The digest covers the raw CSV; escaping is only for the XML around it. A carriage return
    // needs &#13; because an XML parser turns a literal CR LF into LF, and the text read back
    // would no longer match the digest. The comment is not escaped, so callers must pass one
    // without markup.
    std::string escaped;
    for (const char c : csv) {
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '\r' ? "&#13;" : std::string(1, c);
    }
    return "<block><csv>" + escaped + "</csv><comment>" + comment + "</comment><datetime>" + datetime +
           "</datetime><hash>" + *hash_out + "</hash></block>";
}

// An intact chain of the given snapshots, comments "c1", "c2"...
std::string chain(const std::vector<std::string>& snapshots) {
    std::string doc = "<Quillfen>";
    // The first block has no predecessor and is hashed with the word "None" in its place.
    std::string hash = "None";
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        // hash is both the previous digest and the place for the new one. That works because
        // block() finishes computing the digest before it assigns it and does not read previous
        // afterwards; a later use of previous there would see the new value.
        doc += block(hash, snapshots[i], "c" + std::to_string(i + 1), &hash);
    }
    return doc + "</Quillfen>";
}

class HistoryTest : public testing::Test {
protected:
    qftest::TempDir dir;
    std::string ledger = dir.file("demo.qfl");
    std::string csv = dir.file("demo.csv");
    qf::Project project = qf::project_named(dir.file("demo"));

    // Collects the entries in the order they are reported. Comment texts are copied into strings
    // of their own during the callback, and both out parameters may be left null. comments is
    // appended to, not cleared.
    std::vector<qf::LogEntry> log(std::vector<std::string>* comments = nullptr, int* errors = nullptr) {
        std::vector<qf::LogEntry> entries;
        const int bad = qf::log_ledger(project, qf::k_signing_public_key_file, [&](const qf::LogEntry& e) {
            entries.push_back(e);
            if (comments != nullptr) {
                comments->emplace_back(e.comment);
            }
        }).errors;
        if (errors != nullptr) {
            *errors = bad;
        }
        return entries;
    }
    // Wraps qf::diff_block, which sets block n against the one before it, and returns the whole
    // text. Bad blocks are added to what the caller's vector already holds.
    std::string diff_blocks(long long n, bool* differ = nullptr, std::vector<qf::BadBlock>* bad = nullptr) {
        std::string out;
        const qf::Report report = qf::diff_block(project, k_secret_a, n, [&](std::string_view p) { out += p; });
        if (differ != nullptr) {
            *differ = report.differ;
        }
        if (bad != nullptr) {
            bad->insert(bad->end(), report.bad.begin(), report.bad.end());
        }
        return out;
    }
};

TEST_F(HistoryTest, LogShowsEachBlockWithItsRecordsAndMarksTheBadOnes) {
    // The snapshots cover a last line without a newline, a quoted field that spans two lines, an
    // empty text and bare newlines.
    spit(ledger, chain({"Create Your New CSV Content Here", "id,name\n1,\"a\nb\"\n2,c\n", "", "\n\n"}));
    std::vector<std::string> comments;
    int errors = -1;
    std::vector<qf::LogEntry> entries = log(&comments, &errors);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(comments, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
    // The second snapshot has four physical lines but three records, as "a\nb" is one field. The
    // empty text has none, and each of the two bare newlines counts as a record.
    const std::vector<std::size_t> records = {1, 3, 0, 2};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].position, i + 1);
        EXPECT_EQ(entries[i].records, records[i]) << i;
        EXPECT_FALSE(entries[i].bad);
    }

    // A text edited by hand breaks its own block; an edited digest breaks its block and the next.
    const std::string intact = slurp(ledger);
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::vector<bool> bad;
    };
    // Block 2 is the first place where "2,c" occurs. The digest case overwrites the first four
    // characters of block 1's hash: block 1 no longer matches its own, block 2 was hashed over the
    // old one, and block 3 still follows block 2's untouched digest.
    const std::vector<Case> cases = {
        {"snapshot_edited", "2,c", "2,x", {false, true, false, false}},
        {"comment_edited", "<comment>c3", "<comment>c3!", {false, false, true, false}},
        {"digest_edited", "<hash>" + intact.substr(intact.find("<hash>") + 6, 4), "<hash>FFFF",
         {true, true, false, false}},
    };
    for (const Case& c : cases) {
        // Each case starts again from the intact text, so damage does not add up.
        std::string doc = intact;
        doc.replace(doc.find(c.from), c.from.size(), c.to);
        spit(ledger, doc);
        entries = log(nullptr, &errors);
        std::vector<bool> bad;
        int counted = 0;
        for (const qf::LogEntry& e : entries) {
            bad.push_back(e.bad);
            counted += e.bad ? 1 : 0;
        }
        EXPECT_EQ(bad, c.bad) << c.name;
        // The error count must agree with the number of entries flagged bad.
        EXPECT_EQ(errors, counted) << c.name;
    }
}

TEST_F(HistoryTest, LogFailsAsValidateDoes) {
    spit(ledger, "<Quillfen><block><csv>a</csv><comment>c</comment><hash>h</hash></block></Quillfen>");
    EXPECT_EQ(qftest::failure_of([&] { log(); }),
              "cannot log ledger '" + ledger + "': block 1 has no <datetime> element");
    spit(ledger, "<Quillfen><block>");
    EXPECT_NE(qftest::failure_of([&] { log(); }).find("cannot parse ledger"), std::string::npos);
    // A root element without blocks is a valid, empty log, unlike the cut-off document above.
    spit(ledger, "<Quillfen/>");
    EXPECT_TRUE(log().empty());
}

TEST_F(HistoryTest, ExtractBlockWritesThatSnapshotDecrypted) {
    const std::string alice = qf::encrypt_text(k_public_a, "Alice", {});
    const std::string bob = qf::encrypt_text(k_public_b, "Bob", {});
    // Bob's value is encrypted for the other pair, so extraction with pair_a's key opens Alice and
    // must leave Bob's ciphertext as stored.
    spit(ledger, chain({"first", "id,who\n1," + alice + "\n2," + bob + "\n", "third\n"}));
    struct Case {
        long long block;
        std::string csv;
    };
    // Negative numbers count from the end: with three blocks, -1 is block 3 and -3 is block 1.
    // Output lines end in CR LF, and a last line without an ending gets one, so "first" becomes
    // "first\r\n".
    const std::vector<Case> cases = {
        {1, "first\r\n"}, {2, "id,who\r\n1,Alice\r\n2," + bob + "\r\n"}, {3, "third\r\n"}, {-1, "third\r\n"},
        {-3, "first\r\n"},
    };
    const std::string before = slurp(ledger);
    for (const Case& c : cases) {
        EXPECT_NO_THROW(qf::extract_block(project, k_secret_a, c.block, csv));
        EXPECT_EQ(slurp(csv), c.csv) << c.block;
    }
    EXPECT_EQ(slurp(ledger), before);
}

// Block 1 is written although the file breaks off later: reading ends once the block is complete.
TEST_F(HistoryTest, ExtractBlockStopsReadingOnceItsBlockIsComplete) {
    std::string doc = chain({"first", "second"});
    // The 30 characters cut off are </block></Quillfen> (19), </hash> (7) and the last 4 of block
    // 2's digest. Block 1 stays whole and the break lies inside block 2.
    spit(ledger, doc.substr(0, doc.size() - 30) + "<broken");
    EXPECT_NO_THROW(qf::extract_block(project, k_secret_a, 1, csv));
    EXPECT_EQ(slurp(csv), "first\r\n");
    // Which block is last is known only at the end of the chain, so -1 has to read on and meets
    // the broken part.
    EXPECT_NE(qftest::failure_of([&] { qf::extract_block(project, k_secret_a, -1, csv); }).find("cannot parse ledger"),
              std::string::npos);
}

TEST_F(HistoryTest, BadBlockNumbersFailAndTouchNothing) {
    struct Case {
        const char* name;
        std::string ledger;
        long long block;
        std::string message;
    };
    const std::string three = chain({"a", "b", "c"});
    // With three blocks, 4 and -4 are the first numbers out of range on either side. Zero has a
    // message of its own that does not mention the ledger, and a chain of one must say "1 block",
    // not "1 blocks".
    const std::vector<Case> cases = {
        {"beyond_the_chain", three, 4, "cannot extract block 4 of '" + ledger + "': the ledger has 3 blocks"},
        {"beyond_from_the_end", three, -4, "cannot extract block -4 of '" + ledger + "': the ledger has 3 blocks"},
        {"one_block", chain({"a"}), 2, "cannot extract block 2 of '" + ledger + "': the ledger has 1 block"},
        {"zero", three, 0, "cannot extract block 0: blocks count from 1, or from -1 for the last"},
        {"no_blocks", "<Quillfen></Quillfen>", 1,
         "cannot extract a block of '" + ledger + "': the ledger has no blocks"},
        {"block_lacks_a_field", "<Quillfen><block><csv>a</csv></block></Quillfen>", 1,
         "cannot extract ledger '" + ledger + "': block 1 has no <hash> element"},
    };
    for (const Case& c : cases) {
        spit(ledger, c.ledger);
        EXPECT_EQ(qftest::failure_of([&] { qf::extract_block(project, k_secret_a, c.block, csv); }), c.message)
            << c.name;
        // The ledger is the only file left, so a failed extraction creates neither the CSV nor a
        // stray temporary.
        EXPECT_EQ(qftest::list_dir(dir.path), std::vector<std::string>{"demo.qfl"}) << c.name;
    }
}

TEST_F(HistoryTest, DiffComparesPlainTextsAndShowsOnlyWhatTheKeyOpens) {
    const std::string alice1 = qf::encrypt_text(k_public_a, "Alice", {});
    const std::string alice2 = qf::encrypt_text(k_public_a, "Alice", {});  // new padding, same plain text
    const std::string carol = qf::encrypt_text(k_public_a, "Carol", {});
    const std::string bob1 = qf::encrypt_text(k_public_b, "Bob", {});
    const std::string bob2 = qf::encrypt_text(k_public_b, "Bob", {});
    ASSERT_NE(alice1, alice2);
    // Each block differs from the one before in a single respect, and the cases below take the
    // neighbouring pairs in turn. The quotes around "who" in block 3 must not show up as a change
    // of the header line.
    spit(ledger, chain({"id,who\n1," + alice1 + "\n", "id,who\n1," + alice2 + "\n", "id,\"who\"\n1," + carol + "\n",
                        "id,who\n1," + carol + "\n2," + bob1 + "\n", "id,who\n1," + carol + "\n2," + bob2 + "\n"}));
    struct Case {
        const char* name;
        long long block;
        std::string hunks;
    };
    const std::vector<Case> cases = {
        {"reencrypted_same_plain_text_is_no_change", 2, ""},
        {"changed_plain_text_shown_when_the_key_opens_it", 3, "@@ -1,2 +1,2 @@\n id,who\n-1,Alice\n+1,Carol\n"},
        // Context stored alike is shown as stored, not decrypted.
        {"cell_the_key_cannot_open_shows_as_stored", 4, "@@ -1,2 +1,3 @@\n id,who\n 1," + carol + "\n+2," + bob1 + "\n"},
        {"ciphertext_changed_under_another_key_is_a_change", -1,
         "@@ -1,3 +1,3 @@\n id,who\n 1," + carol + "\n-2," + bob1 + "\n+2," + bob2 + "\n"},
    };
    for (const Case& c : cases) {
        // Starts as true, so the case without a change passes only if the call sets it to false.
        bool differ = true;
        const std::string out = diff_blocks(c.block, &differ);
        EXPECT_EQ(differ, !c.hunks.empty()) << c.name;
        if (!c.hunks.empty()) {
            ASSERT_NE(out.find("@@"), std::string::npos) << c.name;
            // The two file header lines before the first "@@" are skipped here; the check on block
            // 1 at the end covers them.
            EXPECT_EQ(out.substr(out.find("@@")), c.hunks) << c.name;
        }
        // The key cannot open Bob's value, so his name must not appear even where his line is part
        // of the hunk.
        EXPECT_EQ(out.find("Bob"), std::string::npos) << c.name;
    }
    // Block 1 has no predecessor and is compared with nothing: the old side is /dev/null with the
    // range 0,0, and every line is an addition.
    const std::string first = diff_blocks(1);
    EXPECT_EQ(first, "--- /dev/null\n+++ " + ledger + " block 1\tThu Jan  2 03:05:00 2025 UTC\n@@ -0,0 +1,2 @@\n"
                     "+id,who\n+1,Alice\n");
}

TEST_F(HistoryTest, DiffOfTheWorkingCsvShowsWhatUpdateWouldStore) {
    spit(ledger, chain({"x", "id,n\n1,a\n2,b\n"}));
    std::vector<qf::BadBlock> bad;
    const auto diff = [&](const std::string& working, bool* differ) {
        spit(csv, working);
        std::string out;
        const qf::Report report = qf::diff_working_csv(project, k_secret_a, [&](std::string_view p) { out += p; });
        *differ = report.differ;
        bad.insert(bad.end(), report.bad.begin(), report.bad.end());
        return out;
    };
    bool differ = true;
    // CR LF, needless quotes and a missing last newline are differences of form only; the records
    // equal those of block 2, so nothing is printed.
    EXPECT_EQ(diff("id,n\r\n\"1\",a\r\n2,\"b\"", &differ), "");
    EXPECT_FALSE(differ);
    EXPECT_EQ(diff("id,n\n1,a\n2,c\n", &differ),
              "--- " + ledger + " block 2\tThu Jan  2 03:05:00 2025 UTC\n+++ " + csv +
                  "\n@@ -1,3 +1,3 @@\n id,n\n 1,a\n-2,b\n+2,c\n");
    EXPECT_TRUE(differ);
    // The lambda adds to bad on every call, so it has to be empty here for the single entry found
    // below to come from the tampered ledger.
    EXPECT_TRUE(bad.empty());

    // A tampered block is compared all the same, and named.
    std::string doc = slurp(ledger);
    // Changes block 2's text but not its digest. The working CSV then gets the same 2,z, so the
    // diff finds no difference and still reports block 2 as bad.
    doc.replace(doc.find("2,b"), 3, "2,z");
    spit(ledger, doc);
    diff("id,n\n1,a\n2,z\n", &differ);
    EXPECT_FALSE(differ);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].position, 2u);

    std::remove(csv.c_str());
    EXPECT_NE(qftest::failure_of([&] {
                  qf::diff_working_csv(project, k_secret_a, [](std::string_view) {});
              }).find("working CSV"),
              std::string::npos);
}

// Each end of a diff is its own block's snapshot, taken from the pass over the chain: the same block
// at both ends, a range either way round, and the last of several blocks of different sizes.
TEST_F(HistoryTest, DiffTakesEachEndFromItsOwnBlock) {
    spit(ledger, chain({"id,n\n1,a\n2,b\n3,c\n", "id,n\n1,a\n", "id,n\n1,a\n2,b\n3,z\n4,d\n"}));
    const auto blocks = [&](long long from, long long to) {
        std::string out;
        const qf::Report report =
            qf::diff_blocks(project, k_secret_a, {from, to}, [&](std::string_view p) { out += p; });
        EXPECT_EQ(report.differ, !out.empty()) << from << ".." << to;
        // Equal ends print nothing at all, not even file headers, so there is no "@@" to look for
        // in that case.
        return out.empty() ? out : out.substr(out.find("@@"));
    };
    struct Case {
        long long from;
        long long to;
        std::string hunks;
    };
    // In this chain of three, -1 and 3 name the same block, and {3, -3} is {1, 3} the other way
    // round, with additions and removals swapped.
    const std::vector<Case> cases = {
        {2, 2, ""},
        {-1, 3, ""},
        {1, 2, "@@ -1,4 +1,2 @@\n id,n\n 1,a\n-2,b\n-3,c\n"},
        {2, 1, "@@ -1,2 +1,4 @@\n id,n\n 1,a\n+2,b\n+3,c\n"},
        {1, 3, "@@ -1,4 +1,5 @@\n id,n\n 1,a\n 2,b\n-3,c\n+3,z\n+4,d\n"},
        {3, -3, "@@ -1,5 +1,4 @@\n id,n\n 1,a\n 2,b\n-3,z\n-4,d\n+3,c\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blocks(c.from, c.to), c.hunks) << c.from << ".." << c.to;
    }
    spit(csv, "id,n\n1,a\n2,b\n3,z\n");
    std::string out;
    EXPECT_TRUE(qf::diff_working_csv(project, k_secret_a, [&](std::string_view p) { out += p; }).differ);
    EXPECT_EQ(out.substr(out.find("@@")), "@@ -2,4 +2,3 @@\n 1,a\n 2,b\n 3,z\n-4,d\n");
}

// A diff decrypts the records it compares on 1, 2 or 7 threads: its lines, and the cells it leaves
// encrypted, are the same for every number, whichever key it is given.
TEST_F(HistoryTest, DiffIsTheSameOnAnyNumberOfThreads) {
    const std::string other = qf::encrypt_text(k_public_b, "other", {});
    std::string from = "id,secret,note\n";
    std::string to = from;
    // Every fifth row from 4 holds a value of the other pair. In the newer text, rows divisible by
    // 3 are gone, those with remainder 1 keep their plain text under a new ciphertext, and those
    // with remainder 2 change from s to t. The note turns from x to y, so every remaining row
    // counts as changed and has its cells compared.
    for (int i = 0; i < 48; ++i) {
        const std::string n = std::to_string(i);
        from += n + "," + (i % 5 == 4 ? other : qf::encrypt_text(k_public_a, "s" + n, {})) + ",x\n";
        if (i % 3 != 0) {
            to += n + "," + qf::encrypt_text(k_public_a, (i % 3 == 1 ? "s" : "t") + n, {}) + ",y\n";
        }
    }
    spit(ledger, chain({from, to}));
    // One row more than the last block, so that the diff of the working CSV has something to show
    // too.
    spit(csv, to + "48,plain,z\n");
    struct Case {
        const char* name;
        std::string skf;
    };
    // The last path names a file this test does not create: a diff must still come out the same,
    // with the cells left encrypted.
    const std::vector<Case> cases = {
        {"key", k_secret_a},
        {"key_of_the_other_values", qftest::test_data("pair_b/secret.qfs")},
        {"no_key", dir.file("none.qfs")},
    };
    for (const Case& c : cases) {
        const auto run = [&](unsigned threads) {
            std::string out;
            const auto sink = [&](std::string_view piece) { out += piece; };
            const qf::Report blocks = qf::diff_block(project, c.skf, -1, sink, threads);
            const qf::Report working = qf::diff_working_csv(project, c.skf, sink, threads);
            // The counts of cells left encrypted are joined to the text, so one string comparison
            // covers them as well.
            return out + "left: " + std::to_string(blocks.still_encrypted.cells) + ", " +
                   std::to_string(working.still_encrypted.cells);
        };
        const std::string one = run(1);
        EXPECT_EQ(run(2), one) << c.name;
        EXPECT_EQ(run(7), one) << c.name;
        // Only this key opens the pair_a values, so plain text is looked for only here: row 1
        // keeps s1, row 2 becomes t2.
        if (c.skf == k_secret_a) {
            EXPECT_NE(one.find("\n-1,s1,x\n"), std::string::npos) << one;
            EXPECT_NE(one.find("\n+2,t2,y\n"), std::string::npos) << one;
        }
    }
}

// Snapshots large enough that the older one's records are read on a thread of their own while the
// newer one streams past: the diff is the same on one thread and on several, escapes, CR LF, quoted
// lines, moved and encrypted records included.
TEST_F(HistoryTest, DiffOfLargeSnapshotsIsTheSameOnAnyNumberOfThreads) {
    std::vector<std::string> records;
    for (int i = 0; i < 270000; ++i) {
        const std::string n = std::to_string(i);
        // The name holds & and <, which the ledger must escape. Every thousandth record has a
        // quoted line break, and every 5000th ends in a carriage return that becomes CR LF once
        // text() adds its newline.
        records.push_back(n + ",R&D <" + n + ">," + (i % 1000 == 7 ? "\"two\nlines\"" : "plain") +
                          ",some padding to make the record longer" + (i % 5000 == 3 ? "\r" : ""));
    }
    const auto text = [](const std::vector<std::string>& rs) {
        std::string t = "id,name,note,pad\n";
        for (const std::string& r : rs) {
            t += r + "\n";
        }
        return t;
    };
    const std::string from = text(records);
    // Guards the size the test depends on: 16 << 20 is 16,777,216 bytes. Shorter records could
    // otherwise slip below it unnoticed.
    ASSERT_GE(from.size(), std::size_t{16} << 20);
    // from is already rendered, so the edits from here on shape only the newer snapshot. The two
    // replacements come first, while index and record number still agree.
    records[10] = "10," + qf::encrypt_text(k_public_a, "secret", {}) + ",x,y";
    records[150000] = "150000,changed,\"a,b\",y";
    records.insert(records.begin() + 90000, "new,record,,");
    // The insertion moved everything from 90000 on by one, so this removes the record numbered
    // 119999 and the total is 270,000 again.
    records.erase(records.begin() + 120000);
    // Moves the last of three neighbours to the front: 30000, 30001, 30002 become 30002, 30000,
    // 30001. These lie before the insertion, so their indices are unshifted.
    std::rotate(records.begin() + 30000, records.begin() + 30002, records.begin() + 30003);
    spit(ledger, chain({"Create Your New CSV Content Here", from, text(records)}));
    const auto run = [&](unsigned threads) {
        std::string out;
        const auto sink = [&](std::string_view p) { out += p; };
        const qf::Report report = qf::diff_block(project, k_secret_a, -1, sink, threads);
        EXPECT_TRUE(report.differ);
        return out;
    };
    const std::string one = run(1);
    EXPECT_EQ(run(2), one);
    EXPECT_EQ(run(7), one);
    // Record 10 is stored encrypted in the newer block, so finding "secret" shows that it was
    // decrypted for display.
    EXPECT_NE(one.find("\n+10,secret,x,y\n"), std::string::npos);
    EXPECT_NE(one.find("\n+new,record,,\n"), std::string::npos);
}

}  // namespace
