/*
 * Tests the commands that create, validate and extend a ledger. Most tests build a real chain
 * through initialize_project and update_ledger, then change it as a parsed tree or as bytes, and
 * check which blocks validation counts or which bytes an update leaves. A block's digest covers
 * the digest stored before it and its own snapshot, comment and time; the expected results follow
 * from that. Positions count from 1, and failures are compared by their message together with the
 * state of the files afterwards.
 */
#include "operations/ledger_commands.hpp"

#include "common/names.hpp"
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qftest;

namespace {

// Has no line end. A new project holds this same text in its genesis block and in its working CSV.
const std::string k_genesis_snapshot = "Create Your New CSV Content Here";


// The element named `name` among the direct children of `parent`.
qftest::Element& child(qftest::Ledger& ledger, std::size_t parent, const std::string& name) {
    for (const std::size_t c : ledger.elements[parent].children) {
        if (ledger.elements[c].name == name) {
            return ledger.elements[c];
        }
    }
    // Reached only by a mistake in a test, hence a logic_error and not the runtime_error of a
    // failed command.
    throw std::logic_error("no " + name);
}

// The root's children, which in a chain the tool wrote are its blocks.
std::vector<std::size_t>& blocks(qftest::Ledger& ledger) { return ledger.elements[0].children; }

// Returns a reference, so a test can edit the field in place. The position counts every child of
// the root, not only blocks, and at() throws for one beyond the end; position 0 wraps around and
// throws too.
qftest::Element& field(qftest::Ledger& ledger, std::size_t position, const std::string& name) {
    return child(ledger, blocks(ledger).at(position - 1), name);
}

// validate's report for the ledger file `ledger_filename`, checked against the default key.
qf::Report validate(const std::string& ledger_filename) {
    return qf::validate_ledger(qf::project_of_ledger(ledger_filename), qf::k_signing_public_key_file);
}

// update of the project whose ledger is `ledger_filename`, with the default key and comment.
void update(const std::string& ledger_filename) {
    qf::update_ledger(qf::project_of_ledger(ledger_filename), qf::k_public_key_file, qf::k_update_comment, std::nullopt, {});
}

// Validates and returns just the positions, checking on the way that the error count equals the
// number of blocks listed.
std::vector<std::size_t> bad_positions(const std::string& ledger_filename) {
    const qf::Report report = validate(ledger_filename);
    const int errors = report.errors;
    std::vector<std::size_t> positions;
    for (const auto& b : report.bad) {
        positions.push_back(b.position);
    }
    EXPECT_EQ(static_cast<std::size_t>(errors), positions.size());
    return positions;
}

// A project "demo" in `dir` whose chain holds `count` blocks with distinct snapshots.
std::string make_chain(const TempDir& dir, int count) {
    const std::string project = dir.file("demo");
    qf::initialize_project(qf::project_named(project));
    // Initialization already wrote block 1, so the loop starts at 2: a count of 5 means four
    // updates. The number in the row makes each snapshot distinct, and the accented letter takes
    // every chain through text outside ASCII.
    for (int i = 2; i <= count; ++i) {
        spit(project + ".csv", "id,value\r\n" + std::to_string(i) + ",caf\xc3\xa9 " + std::to_string(i) + "\r\n");
        update(project + ".qfl");
    }
    return project + ".qfl";
}

TEST(InitializeProject, WritesTheGenesisLedgerAndTheWorkingCsv) {
    TempDir dir;
    qf::initialize_project(qf::project_named(dir.file("demo")));
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
    EXPECT_EQ(slurp(dir.file("demo.csv")), k_genesis_snapshot);

    const qftest::Ledger ledger = qftest::read_tree(dir.file("demo.qfl"));
    // The clock is not fixed here, so the time is read back from the ledger and used to build the
    // expected document. Its format has a constant width: "Thu Jan  2 03:04:05 2025 UTC" is 28
    // characters, with the day padded by a space.
    const std::string datetime = qftest::last_element_text(ledger, "datetime", "demo.qfl");
    EXPECT_EQ(datetime.size(), 28u);
    EXPECT_EQ(slurp(dir.file("demo.qfl")),
              "<Quillfen><block><csv>Create Your New CSV Content Here</csv><comment>Quillfen Initialized</comment>"
              "<datetime>" + datetime + "</datetime><hash>" +
                  qf::hash_block("None", k_genesis_snapshot, "Quillfen Initialized", datetime) +
                  "</hash></block></Quillfen>");
    EXPECT_EQ(validate(dir.file("demo.qfl")).errors, 0);
}

TEST(InitializeProject, RefusesAnExistingLedgerAndKeepsAUsersTable) {
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    const std::string ledger = make_chain(dir, 3);
    // Moving the ledger away from the CSV it was made with gives a project whose table, written
    // next, matches none of its blocks.
    std::rename(ledger.c_str(), dir.file("sub/demo.qfl").c_str());
    spit(dir.file("sub/demo.csv"), "edited by hand\n");
    const std::string history = slurp(dir.file("sub/demo.qfl"));

    EXPECT_EQ(failure_of([&] { qf::initialize_project(qf::project_named(dir.file("sub/demo"))); }),
              "cannot initialize project '" + dir.file("sub/demo") + "': its ledger '" + dir.file("sub/demo.qfl") +
                  "' exists, with the project's history; remove it first to start anew");
    EXPECT_EQ(slurp(dir.file("sub/demo.qfl")), history);
    EXPECT_EQ(slurp(dir.file("sub/demo.csv")), "edited by hand\n");

    // Without the ledger, the table is kept for the first update; an empty one is replaced.
    std::remove(dir.file("sub/demo.qfl").c_str());
    // With the ledger gone the project can be initialized again. The table is not taken into the
    // new ledger, which holds the genesis block only; the notice tells the user that the first
    // update will record it.
    const qf::Report report = qf::initialize_project(qf::project_named(dir.file("sub/demo")));
    EXPECT_EQ(report.notices, (qf::Notices{"kept the working CSV '" + dir.file("sub/demo.csv") +
                                           "', which the first update records"}));
    EXPECT_EQ(slurp(dir.file("sub/demo.csv")), "edited by hand\n");
    qftest::Ledger fresh = qftest::read_tree(dir.file("sub/demo.qfl"));
    EXPECT_EQ(blocks(fresh).size(), 1u);
    spit(dir.file("empty.csv"), "");
    EXPECT_TRUE(qf::initialize_project(qf::project_named(dir.file("empty"))).notices.empty());
    EXPECT_EQ(slurp(dir.file("empty.csv")), k_genesis_snapshot);
}

TEST(InitializeProject, FailureStates) {
    TempDir dir;
    // The ledger cannot be created: nothing is written.
    EXPECT_NE(failure_of([&] { qf::initialize_project(qf::project_named(dir.file("missing/demo"))); })
                  .find("cannot create ledger '" + dir.file("missing/demo.qfl") + "'"),
              std::string::npos);
    EXPECT_TRUE(list_dir(dir.path).empty());

    // The working CSV cannot be replaced (a directory stands in its place): the new ledger stays.
    mkdir(dir.file("demo.csv").c_str(), 0755);
    // The ledger is written before the CSV, so this failure comes after it is complete. The
    // listing shows the directory demo.csv and the new ledger, which validates, and no temporary.
    EXPECT_NE(failure_of([&] { qf::initialize_project(qf::project_named(dir.file("demo"))); })
                  .find("cannot replace working CSV '" + dir.file("demo.csv") + "'"),
              std::string::npos);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
    EXPECT_EQ(validate(dir.file("demo.qfl")).errors, 0);
}

struct ValidateCase {
    const char* change;
    std::function<void(qftest::Ledger&)> edit;
    std::vector<std::size_t> bad;  // positions counted, in the edited chain
};

// Takes the block out of the root's list of children only. Its element stays in the tree's
// storage, because children are held as indexes and removing an element would shift those of the
// others.
void remove_block(qftest::Ledger& ledger, std::size_t position) { blocks(ledger).erase(blocks(ledger).begin() + position - 1); }

// Recomputes a block's digest from its present texts and from the digest stored in the block
// before it. The block then agrees with its predecessor again, while the block after it still
// relies on the old digest.
void rehash(qftest::Ledger& ledger, std::size_t position) {
    const std::string previous = position == 1 ? "None" : field(ledger, position - 1, "hash").text;
    field(ledger, position, "hash").text =
        qf::hash_block(previous, field(ledger, position, "csv").text, field(ledger, position, "comment").text,
                       field(ledger, position, "datetime").text);
}

// A chain of five blocks, one change by hand, and the blocks that validation then counts.
TEST(ValidateLedger, CountsTheBlocksThatDisagreeAfterOneChange) {
    TempDir dir;
    const std::string path = make_chain(dir, 5);
    const std::string intact = slurp(path);
    // Changing a text breaks only its own block, and changing a stored digest breaks the next
    // block too. Without block 3, the old block 4 takes position 3 and no longer follows the
    // digest it was chained on. Swapping blocks 2 and 3 breaks both, and also block 4, which now
    // follows the digest of the old block 2. A copy of block 2 at position 3 is bad, yet the block
    // after it is not, since the copy carries the digest it expects. Blocks removed at the end
    // leave a shorter chain that is still consistent.
    const std::vector<ValidateCase> cases = {
        {"no change", [](qftest::Ledger&) {}, {}},
        {"csv text of a middle block", [](qftest::Ledger& l) { field(l, 3, "csv").text += " "; }, {3}},
        {"comment of the genesis block", [](qftest::Ledger& l) { field(l, 1, "comment").text = "Quillfen Updated"; }, {1}},
        {"datetime of the last block", [](qftest::Ledger& l) { field(l, 5, "datetime").text[0] = 'X'; }, {5}},
        {"stored hash of a middle block", [](qftest::Ledger& l) { field(l, 2, "hash").text[10] ^= 1; }, {2, 3}},
        {"stored hash in upper case",
         [](qftest::Ledger& l) {
             std::string& h = field(l, 4, "hash").text;
             // Digests are compared as text, so the same digits in upper case count as another
             // digest, both in block 4 and as input to block 5.
             std::transform(h.begin(), h.end(), h.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         },
         {4, 5}},
        {"stored hash of the last block", [](qftest::Ledger& l) { field(l, 5, "hash").text = "0"; }, {5}},
        {"stored hash with whitespace", [](qftest::Ledger& l) { field(l, 5, "hash").text += "\n"; }, {5}},
        {"first block removed", [](qftest::Ledger& l) { remove_block(l, 1); }, {1}},
        {"middle block removed", [](qftest::Ledger& l) { remove_block(l, 3); }, {3}},
        {"last block removed", [](qftest::Ledger& l) { remove_block(l, 5); }, {}},
        {"three blocks at the end removed", [](qftest::Ledger& l) { blocks(l).resize(2); }, {}},
        {"block copied after itself", [](qftest::Ledger& l) { blocks(l).insert(blocks(l).begin() + 2, blocks(l)[1]); }, {3}},
        {"two middle blocks swapped", [](qftest::Ledger& l) { std::swap(blocks(l)[1], blocks(l)[2]); }, {2, 3, 4}},
        {"last two blocks swapped", [](qftest::Ledger& l) { std::swap(blocks(l)[3], blocks(l)[4]); }, {4, 5}},
        {"middle block edited and rehashed",
         [](qftest::Ledger& l) {
             field(l, 2, "csv").text = "forged";
             // With its digest recomputed, block 2 agrees with its new text, and the edit shows
             // only in block 3, which was chained on the old digest.
             rehash(l, 2);
         },
         {3}},
        {"last block edited and rehashed",
         [](qftest::Ledger& l) {
             field(l, 5, "csv").text = "forged";
             // No block follows the last one, so once its digest is recomputed the chain is
             // consistent and nothing is counted.
             rehash(l, 5);
         },
         {}},
        {"all blocks removed", [](qftest::Ledger& l) { blocks(l).clear(); }, {}},
    };
    for (const auto& c : cases) {
        // Each case parses the intact bytes anew, so changes do not add up from one case to the
        // next.
        qftest::Ledger ledger = qftest::parse_tree(intact, "demo.qfl");
        c.edit(ledger);
        qftest::write_tree(ledger, path);
        EXPECT_EQ(bad_positions(path), c.bad) << c.change;
    }
}

TEST(ValidateLedger, ReportsEachBadBlockWithItsStoredAndRecomputedDigests) {
    TempDir dir;
    const std::string path = make_chain(dir, 3);
    qftest::Ledger ledger = qftest::read_tree(path);
    const std::string stored = field(ledger, 2, "hash").text;
    field(ledger, 2, "csv").text = "changed";
    // The expected digest starts from the digest stored in block 1, as validation does, and takes
    // the changed snapshot with the block's other texts as they were.
    const std::string recomputed = qf::hash_block(field(ledger, 1, "hash").text, "changed", "Quillfen Updated",
                                                  field(ledger, 2, "datetime").text);
    qftest::write_tree(ledger, path);

    const qf::Report report = validate(path);
    EXPECT_EQ(report.errors, 1);
    ASSERT_EQ(report.bad.size(), 1u);
    EXPECT_EQ(report.bad[0].position, 2u);
    EXPECT_EQ(report.bad[0].datetime, field(ledger, 2, "datetime").text);
    EXPECT_EQ(report.bad[0].stored_hash, stored);
    EXPECT_EQ(report.bad[0].recomputed_hash, recomputed);
}

TEST(ValidateLedger, OnlyTheFirstOfEachFieldInDirectBlocksCounts) {
    TempDir dir;
    const std::string path = make_chain(dir, 3);
    qftest::Ledger ledger = qftest::read_tree(path);
    // Bad copies after the first of each field, foreign children, a block one level down
    // (which would fail validation for its missing fields) and a root child named "Block".
    const std::size_t second = blocks(ledger)[1];
    // Adds an element as the last child of the given parent and returns its index, so that calls
    // can be nested. The index is taken before the element is appended, when the size is exactly
    // the place it will get.
    const auto add = [&](std::size_t parent, const std::string& name, const std::string& text) {
        const std::size_t index = ledger.elements.size();
        ledger.elements[parent].children.push_back(index);
        ledger.elements.push_back({name, {}, text, "", {}});
        return index;
    };
    // These come after the real fields of block 2, so validation has to use the first hash and csv
    // it meets and ignore an unknown field.
    add(second, "hash", "not this one");
    add(second, "csv", "nor this");
    add(second, "extra", "x");
    // Parent 0 is the root. The nested block lacks three fields and would make validation fail if
    // it were read as part of the chain; "Block" differs in case and is no block either.
    const std::size_t notes = add(0, "notes", "");
    add(add(notes, "block", ""), "csv", "lonely");
    add(0, "Block", "");
    qftest::write_tree(ledger, path);
    EXPECT_EQ(validate(path).errors, 0);
}

TEST(ValidateLedger, BlockLackingAFieldFailsWhateverCameBefore) {
    TempDir dir;
    const std::string path = make_chain(dir, 3);
    for (const char* name : {"datetime", "hash", "csv", "comment"}) {
        qftest::Ledger ledger = qftest::read_tree(path);
        // This block would be counted as bad, but a missing field in block 3 ends validation with
        // an exception, so no report is returned. The message names the field that was renamed.
        field(ledger, 1, "csv").text = "tampered";  // a bad block before the broken one
        field(ledger, 3, name).name = "renamed";
        const std::string broken = dir.file(std::string("broken-") + name + ".qfl");
        qftest::write_tree(ledger, broken);
        EXPECT_EQ(failure_of([&] { validate(broken); }),
                  "cannot validate ledger '" + broken + "': block 3 has no <" + name + "> element");
    }
    EXPECT_EQ(failure_of([&] { validate(dir.file("none.qfl")); }),
              "cannot read ledger '" + dir.file("none.qfl") + "': No such file or directory");
}

TEST(UpdateLedger, AppendsTheWorkingCsvAsIs) {
    TempDir dir;
    const std::string project = dir.file("demo");
    qf::initialize_project(qf::project_named(project));
    const std::string genesis = slurp(project + ".qfl");
    struct Step {
        std::string csv_bytes;
        std::string snapshot;
    };
    // Line ends are stored as LF whether they were CR LF or a lone CR: in "cr\r\r\n" the first CR
    // is a line end of its own and CR LF is the second, which gives two LFs. Nothing else is
    // changed; the byte order mark, the tab and the spaces at the end stay. The equal steps at the
    // end must still add a block each.
    const std::vector<Step> steps = {
        {k_genesis_snapshot, k_genesis_snapshot},  // no edit since init
        {"", ""},
        {"a,b\r\n1,2\r\n", "a,b\n1,2\n"},
        {"lone\rcr\r\r\n", "lone\ncr\n\n"},
        {"\xef\xbb\xbfid\t \xf0\x9f\x98\x80 & <x> \xef\xbf\xbd \n", "\xef\xbb\xbfid\t \xf0\x9f\x98\x80 & <x> \xef\xbf\xbd \n"},
        {"same", "same"},
        {"same", "same"},
    };
    for (const auto& step : steps) {
        spit(project + ".csv", step.csv_bytes);
        update(project + ".qfl");
        EXPECT_EQ(slurp(project + ".csv"), step.csv_bytes);  // only read
    }
    qftest::Ledger ledger = qftest::read_tree(project + ".qfl");
    ASSERT_EQ(blocks(ledger).size(), steps.size() + 1);
    // Step 0 is stored in block 2, after the genesis block, hence i + 2.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(field(ledger, i + 2, "csv").text, steps[i].snapshot) << i;
        EXPECT_EQ(field(ledger, i + 2, "comment").text, "Quillfen Updated");
    }
    // Two updates from the same text still chain to different digests.
    EXPECT_NE(field(ledger, 7, "hash").text, field(ledger, 8, "hash").text);
    EXPECT_EQ(validate(project + ".qfl").errors, 0);

    const std::string bytes = slurp(project + ".qfl");
    // The closing root tag has 11 characters. The genesis ledger before that tag must stay byte
    // for byte, with the new blocks added behind it.
    EXPECT_EQ(bytes.substr(0, genesis.size() - 11), genesis.substr(0, genesis.size() - 11));
    EXPECT_NE(bytes.find("<block><csv /><comment>Quillfen Updated</comment>"), std::string::npos);
    // Characters outside ASCII are written as decimal references, such as &#65279; for U+FEFF,
    // while the tab and the line feed are written as they are.
    EXPECT_NE(bytes.find("<csv>&#65279;id\t &#128512; &amp; &lt;x&gt; &#65533; \n</csv>"), std::string::npos);
}

// The notice that the working CSV repeats the last snapshot: only when the stored texts are equal.
TEST(UpdateLedger, SaysTheSnapshotIsUnchangedOnlyWhenEveryByteIs) {
    struct Case {
        const char* name;
        std::string last;     // the working CSV stored first
        std::string working;  // then updated again
        bool unchanged;
    };
    // The comparison is made after line ends are converted, so CR LF against LF counts as
    // unchanged, but a missing or an extra line end does not. The prefix cases in both directions
    // rule out a comparison that stops at the end of the shorter text.
    const std::vector<Case> cases = {
        {"same", "a,b\n1,2\n", "a,b\n1,2\n", true},
        {"same_after_line_ends", "a,b\n1,2\n", "a,b\r\n1,2\r\n", true},
        {"both_empty", "", "", true},
        {"one_byte_differs", "a,b\n1,2\n", "a,b\n1,3\n", false},
        {"a_prefix", "a,b\n1,2\n", "a,b\n1,2", false},
        {"one_byte_more", "a,b\n1,2\n", "a,b\n1,2\n\n", false},
        {"from_empty", "", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const qf::Project project = qf::project_named(dir.file("demo"));
        qf::initialize_project(project);
        spit(project.csv, c.last);
        update(project.ledger);
        spit(project.csv, c.working);
        // The second update records a block in either case; the report differs only in the notice.
        const qf::Report report =
            qf::update_ledger(project, qf::k_public_key_file, qf::k_update_comment, std::nullopt, {});
        const qf::Notices expected = {"'" + project.csv + "' holds the last snapshot unchanged; the new block records it again"};
        EXPECT_EQ(report.notices, c.unchanged ? expected : qf::Notices{});
    }
}

TEST(UpdateLedger, BrokenChainIsExtendedWithoutAddingAnError) {
    TempDir dir;
    const std::string path = make_chain(dir, 3);
    qftest::Ledger ledger = qftest::read_tree(path);
    field(ledger, 2, "comment").text = "tampered";
    field(ledger, 3, "hash").text = "not a digest";
    qftest::write_tree(ledger, path);
    // Block 2 no longer matches its own texts, and block 3 no longer matches its stored digest.
    // These are two errors, and they must still be the only two after the update.
    ASSERT_EQ(validate(path).errors, 2);
    spit(dir.file("demo.csv"), "more");
    update(path);
    EXPECT_EQ(validate(path).errors, 2);
    qftest::Ledger extended = qftest::read_tree(path);
    // The new block chains to the stored text as it stands, even though it is no digest.
    // Validation reads that same text as the previous digest, so block 4 is good.
    EXPECT_EQ(field(extended, 4, "hash").text,
              qf::hash_block("not a digest", "more", "Quillfen Updated", field(extended, 4, "datetime").text));
}

struct UpdateFailure {
    const char* what;
    std::string ledger;     // bytes of demo.qfl; empty: no file
    std::string csv;        // bytes of demo.csv
    bool csv_exists;
    std::string message;    // with {qfl} and {csv} for the paths
};

// Puts the real paths into an expected message. The inner loop searches from the start until no
// placeholder is left, so a path must not itself contain the placeholder it replaces, or the loop
// would not end.
std::string with_paths(std::string text, const std::string& qfl, const std::string& csv) {
    for (const auto& [key, value] : {std::pair{std::string("{qfl}"), qfl}, std::pair{std::string("{csv}"), csv}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Each failure comes before anything is written: the ledger keeps its bytes and no temporary is left.
TEST(UpdateLedger, FailuresLeaveTheLedgerAsItWas) {
    const std::string& genesis = genesis_ledger();
    const std::vector<UpdateFailure> cases = {
        {"ledger missing", "", "x", true, "cannot read ledger '{qfl}': No such file or directory"},
        {"ledger not well-formed", "<Quillfen><block>", "x", true,
         "cannot parse ledger '{qfl}': no element found at line 1, column 18"},
        {"root element only", "<Quillfen />", "x", true, "ledger '{qfl}' has no <hash> element"},
        {"working CSV missing", genesis, "", false, "cannot read working CSV '{csv}': No such file or directory"},
        {"working CSV not UTF-8", genesis, "id,name\r\n1,caf\xe9\r\n", true,
         "cannot update ledger: '{csv}' line 2, column 6 is not valid UTF-8"},
        {"overlong UTF-8", genesis, "\xc0\xaf", true, "cannot update ledger: '{csv}' line 1, column 1 is not valid UTF-8"},
        {"control character", genesis, "a,b\nc,d\n\xc3\xa9,cafe\x01\n", true,
         "cannot update ledger: '{csv}' line 3, column 7 holds U+0001, which a ledger cannot store"},
        {"NUL byte after lone CR line ends", genesis, std::string("a\rb\r\0", 5), true,
         "cannot update ledger: '{csv}' line 3, column 1 holds U+0000, which a ledger cannot store"},
        {"escape character", genesis, "\x1b[1m", true,
         "cannot update ledger: '{csv}' line 1, column 1 holds U+001B, which a ledger cannot store"},
        {"U+FFFE", genesis, "x\xef\xbf\xbe", true,
         "cannot update ledger: '{csv}' line 1, column 2 holds U+FFFE, which a ledger cannot store"},
        {"U+FFFF", genesis, "\xef\xbf\xbf", true,
         "cannot update ledger: '{csv}' line 1, column 1 holds U+FFFF, which a ledger cannot store"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string qfl = dir.file("demo.qfl");
        const std::string csv = dir.file("demo.csv");
        if (!c.ledger.empty()) {
            spit(qfl, c.ledger);
        }
        if (c.csv_exists) {
            spit(csv, c.csv);
        }
        // Compared with the listing after the failure, so a file that appears or disappears is
        // caught, also in the cases that start without a ledger or a CSV.
        const std::vector<std::string> before = list_dir(dir.path);
        EXPECT_EQ(failure_of([&] { update(qfl); }), with_paths(c.message, qfl, csv)) << c.what;
        EXPECT_EQ(list_dir(dir.path), before) << c.what;
        if (!c.ledger.empty()) {
            EXPECT_EQ(slurp(qfl), c.ledger) << c.what;
        }
    }
}

// update takes a message exactly when a block with it as comment validates: a snapshot ending
// in " |" keeps its " |", which a comment beginning with "| " could take.
TEST(UpdateLedger, TakesAMessageOnlyWhenItsBlockSplitsOneWay) {
    const std::string holds = "holds \" | \", which separates the texts that a block's digest covers";
    const std::string begins = "begins with \"| \", which after the separator \" | \" reads as a second separator";
    struct Case {
        const char* comment;
        std::string refusal;  // empty: taken
    };
    // Snapshot "a" with the comment "| fixed" joins to "a | | fixed", exactly what snapshot "a |"
    // with the comment "fixed" gives, so a start of "| " is refused. A bar without a space on both
    // sides, as in "|fixed" or "fixed |", cannot be read as a separator there and is accepted.
    const std::vector<Case> cases = {
        {"fixed the totals", ""}, {"|fixed", ""}, {"fixed |", ""}, {"|", ""},           {"", ""},
        {"| fixed", begins},      {"| ", begins}, {"a | b", holds}, {"| a | b", holds}, {" | ", holds},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string qfl = make_chain(dir, 1);
        // A snapshot that ends in " |" is the half of the ambiguity that stays allowed, so each
        // accepted comment is tested next to it.
        spit(dir.file("demo.csv"), "a |");
        const std::string before = slurp(qfl);
        const std::string failure = failure_of([&] {
            qf::update_ledger(qf::project_of_ledger(qfl), dir.file("public.qfp"), c.comment, std::nullopt, {});
        });
        if (!c.refusal.empty()) {
            EXPECT_EQ(failure, "cannot update ledger: the message " + c.refusal) << c.comment;
            EXPECT_EQ(slurp(qfl), before) << c.comment;
            // The block that update refuses to write, written by hand, is counted bad.
            const std::string hash = qftest::last_element_text(qftest::read_tree(qfl), "hash", qfl);
            const std::string datetime = "Thu Jan  2 03:05:00 2025 UTC";
            // Cuts the document at the closing root tag and adds the block with a correct digest
            // chained to the genesis block. When it is counted as bad, the reason can only be the
            // comment.
            spit(qfl, before.substr(0, before.rfind("</")) + "<block><csv>a |</csv><comment>" + c.comment +
                          "</comment><datetime>" + datetime + "</datetime><hash>" +
                          qf::hash_block(hash, "a |", c.comment, datetime) + "</hash></block></Quillfen>");
            EXPECT_EQ(bad_positions(qfl), std::vector<std::size_t>{2}) << c.comment;
            continue;
        }
        EXPECT_EQ(failure, "") << c.comment;
        EXPECT_EQ(qftest::last_element_text(qftest::read_tree(qfl), "comment", qfl), c.comment);
        EXPECT_EQ(bad_positions(qfl), std::vector<std::size_t>{}) << c.comment;
    }
}

TEST(UpdateLedger, RootWithoutChildrenStaysUnchangedAndValidates) {
    TempDir dir;
    spit(dir.file("demo.qfl"), "<Quillfen/>");
    spit(dir.file("demo.csv"), "x");
    // There is no hash to chain to, so update fails, whereas validation accepts the same ledger as
    // a chain of no blocks.
    EXPECT_FALSE(failure_of([&] { update(dir.file("demo.qfl")); }).empty());
    EXPECT_EQ(slurp(dir.file("demo.qfl")), "<Quillfen/>");
    EXPECT_EQ(validate(dir.file("demo.qfl")).errors, 0);
}

// An indented ledger that an editor touched: a declaration, comments, a processing instruction,
// another root name with an attribute, CR LF inside a snapshot, a CDATA section, references, and
// a nested block and hash that are no part of the chain.
TEST(UpdateLedger, HandEditedLedgerKeepsItsContentAndLosesOnlyDeclarations) {
    TempDir dir;
    const std::string t1 = "Thu Jan  2 03:04:05 2025 UTC";
    const std::string t2 = "Thu Jan  2 03:05:00 2025 UTC";
    // The digests are computed over the text as a parser returns it, not over the bytes in the
    // file: CR LF is read as LF, &#xE9; as the letter, and the CDATA section together with the
    // reference after it as "a<b & c".
    const std::string h1 = qf::hash_block("None", "id,name\n1,caf\xc3\xa9\n", "Quillfen Initialized", t1);
    const std::string h2 = qf::hash_block(h1, "a<b & c", "Quillfen Updated", t2);
    const std::string body_before =
        "\n  <block>\n    <csv>id,name\r\n1,caf&#xE9;\r\n</csv>\n    <comment>Quillfen Initialized</comment>\n"
        "    <datetime>" + t1 + "</datetime>\n    <hash>" + h1 + "</hash>\n  </block>\n"
        "  <notes><block><csv>old</csv></block><hash>nested</hash></notes>\n"
        "  <!-- second block -->\n  <block>\n    <csv><![CDATA[a<b]]> &amp; c</csv>\n"
        "    <comment>Quillfen Updated</comment>\n    <datetime>" + t2 + "</datetime>\n"
        "    <hash>" + h2 + "</hash>\n  </block>\n";
    spit(dir.file("demo.qfl"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- edited by hand -->\n"
                               "<History kind='chain'>" + body_before + "<?keep no?></History>\n");
    EXPECT_EQ(validate(dir.file("demo.qfl")).errors, 0);

    spit(dir.file("demo.csv"), "id,name\r\n2,na\xc3\xafve\r\n");
    update(dir.file("demo.qfl"));
    EXPECT_EQ(validate(dir.file("demo.qfl")).errors, 0);

    qftest::Ledger after = qftest::read_tree(dir.file("demo.qfl"));
    const std::string t3 = field(after, 4, "datetime").text;
    // The notes element counts as a child of the root, so the third block of the chain is at
    // position 4. It chains to h2 and not to "nested", because h2 comes later in the document.
    EXPECT_EQ(field(after, 4, "hash").text, qf::hash_block(h2, "id,name\n2,na\xc3\xafve\n", "Quillfen Updated", t3));
    // What an update keeps and what it rewrites: white space between elements, the notes and the
    // texts stay, while CR LF becomes LF, the hexadecimal reference becomes decimal and CDATA
    // becomes escaped text. The comment before the second block is gone, but the white space on
    // both sides of it remains, which leaves the line of two spaces.
    const std::string body_after =
        "\n  <block>\n    <csv>id,name\n1,caf&#233;\n</csv>\n    <comment>Quillfen Initialized</comment>\n"
        "    <datetime>" + t1 + "</datetime>\n    <hash>" + h1 + "</hash>\n  </block>\n"
        "  <notes><block><csv>old</csv></block><hash>nested</hash></notes>\n"
        "  \n  <block>\n    <csv>a&lt;b &amp; c</csv>\n"
        "    <comment>Quillfen Updated</comment>\n    <datetime>" + t2 + "</datetime>\n"
        "    <hash>" + h2 + "</hash>\n  </block>\n";
    EXPECT_EQ(slurp(dir.file("demo.qfl")),
              "<History kind=\"chain\">" + body_after + "<block><csv>id,name\n2,na&#239;ve\n</csv>"
              "<comment>Quillfen Updated</comment><datetime>" + t3 + "</datetime><hash>" +
                  field(after, 4, "hash").text + "</hash></block></History>");
}

// The last element named hash, at any depth, is what a new block chains to.
TEST(UpdateLedger, ChainsToTheLastHashElementAtAnyDepth) {
    TempDir dir;
    spit(dir.file("demo.qfl"), "<Quillfen><block><hash>first</hash></block><meta><x><hash>deep</hash></x></meta></Quillfen>");
    spit(dir.file("demo.csv"), "");
    // The ledger's only block has just a hash, yet the update succeeds: it needs the last hash and
    // not a complete chain.
    update(dir.file("demo.qfl"));
    qftest::Ledger ledger = qftest::read_tree(dir.file("demo.qfl"));
    const std::string datetime = qftest::last_element_text(ledger, "datetime", "demo.qfl");
    // The new block is now last in the document, so the last datetime and the last hash are its
    // own.
    EXPECT_EQ(qftest::last_element_text(ledger, "hash", "demo.qfl"),
              qf::hash_block("deep", "", "Quillfen Updated", datetime));
}

}  // namespace

namespace {

// The digest's input joins the texts unescaped, so " | " in a comment or a time, or "| " at the
// start of one, lets text move between fields with no digest changed; such a block is bad
// whatever its digest.
TEST(ValidateLedger, ABlockWhoseTextsSplitMoreThanOneWayIsBad) {
    TempDir dir;
    const std::string path = dir.file("demo.qfl");
    // Chained on "None", since each document below holds this one block. The digest always matches
    // the texts, so the split is the only thing that can make the block bad.
    const auto block = [](const std::string& csv, const std::string& comment, const std::string& datetime) {
        return "<block><csv>" + csv + "</csv><comment>" + comment + "</comment><datetime>" + datetime +
               "</datetime><hash>" + qf::hash_block("None", csv, comment, datetime) + "</hash></block>";
    };
    struct Case {
        std::string document;
        std::string separator_in;  // empty: the block is sound
    };
    // The first two cases join to the same text, "a | 2,250 | Quillfen Updated | t", so their
    // digests are equal. The first is sound because a separator in the snapshot is allowed: with
    // none in the comment or the time, the split from the right is unique. A whole separator is
    // reported before a mere "| " at a start, as the comment "| x" with the time "t | u" shows by
    // naming the datetime. If both texts hold a whole separator, the comment is named.
    const std::vector<Case> cases = {
        {block("a | 2,250", "Quillfen Updated", "t"), ""},
        {block("a", "2,250 | Quillfen Updated", "t"), "comment"},
        {block("a", "Quillfen Updated | x", "t | u"), "comment"},
        {block("a", "Quillfen Updated", "t | u"), "datetime"},
        {block("a", "Quillfen|Updated", "t |u"), ""},
        // " |" moved from the end of the snapshot to the start of the comment, and back.
        {block("a", "| Quillfen Updated", "t"), "comment start"},
        {block("a |", "Quillfen Updated", "t"), ""},
        {block("a", "| ", "t"), "comment start"},
        {block("a", "Quillfen Updated |", "t"), ""},
        {block("a", "|", "|"), ""},
        {block("a", "", ""), ""},
        {block("a", "Quillfen Updated", "| t"), "datetime start"},
        {block("a", "| x", "t | u"), "datetime"},
        {block("a", " | | ", "t"), "comment"},
    };
    for (const Case& c : cases) {
        spit(path, "<Quillfen>" + c.document + "</Quillfen>");
        const qf::Report report = validate(path);
        const std::vector<qf::BadBlock>& bad = report.bad;
        EXPECT_EQ(report.errors, c.separator_in.empty() ? 0 : 1) << c.document;
        if (!c.separator_in.empty()) {
            ASSERT_EQ(bad.size(), 1u);
            EXPECT_EQ(bad[0].separator_in, c.separator_in);
            // Equal digests show that the block was not reported for a mismatch.
            EXPECT_EQ(bad[0].stored_hash, bad[0].recomputed_hash);
        }
    }
}

}  // namespace
