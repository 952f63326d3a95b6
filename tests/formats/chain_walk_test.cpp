// The chain walk: blocks, fields, and the last csv and hash elements that extract and update take.
#include "formats/chain_walk.hpp"

#include "formats/chain.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace qftest;

namespace {

// The last csv and hash elements are what extract and update take: each is named when it is not
// that field of the last block, wherever the document's events put it.
TEST(ReadChain, NamesTheLastCsvAndHashWhenTheyAreNotTheFieldsOfTheLastBlock) {
    TempDir dir;
    const std::string path = dir.file("demo.qfl");
    const std::string genesis =
        "<block><csv>s</csv><comment>c</comment><datetime>d</datetime><hash>h</hash></block>";
    struct Case {
        const char* what;
        std::string document;
        std::vector<std::string> uncovered;  // "name at path"
    };
    const std::vector<Case> cases = {
        {"a chain as the tool writes it", "<Quillfen>" + genesis + genesis + "</Quillfen>", {}},
        {"a second csv in the last block",
         "<Quillfen>" + genesis + "<block><csv>s</csv><comment>c</comment><datetime>d</datetime><hash>h</hash>"
                                  "<csv>x</csv></block></Quillfen>",
         {"csv at /Quillfen/block[2]/csv[2]"}},
        {"a csv and a hash inside the last hash",
         "<Quillfen><block><csv>s</csv><comment>c</comment><datetime>d</datetime><hash>h<csv>x</csv><hash>y</hash>"
         "</hash></block></Quillfen>",
         {"csv at /Quillfen/block[1]/hash[1]/csv[1]", "hash at /Quillfen/block[1]/hash[1]/hash[1]"}},
        {"a hash inside the last csv comes before the last hash",
         "<Quillfen><block><csv>s<hash>x</hash></csv><comment>c</comment><datetime>d</datetime><hash>h</hash>"
         "</block></Quillfen>",
         {}},
        {"elements after the last block, one through an internal entity",
         "<!DOCTYPE Quillfen [<!ENTITY e \"&#60;hash>x&#60;/hash>\">]><Quillfen>" + genesis +
             "<csv>x</csv><x>&e;</x></Quillfen>",
         {"csv at /Quillfen/csv[1]", "hash at /Quillfen/x[1]/hash[1]"}},
        {"fields of a block nested deeper",
         "<Quillfen>" + genesis + "<x>" + genesis + "</x></Quillfen>",
         {"csv at /Quillfen/x[1]/block[1]/csv[1]", "hash at /Quillfen/x[1]/block[1]/hash[1]"}},
        {"no block at all", "<Quillfen><csv>x</csv></Quillfen>", {"csv at /Quillfen/csv[1]"}},
        {"a root named csv is not its own descendant", "<csv>x</csv>", {}},
    };
    for (const Case& c : cases) {
        spit(path, c.document);
        const qf::ChainState chain = qf::read_chain(path);
        std::vector<std::string> found;
        for (const qf::UncoveredElement& element : chain.uncovered) {
            found.push_back(element.name + " at " + element.where);
        }
        EXPECT_EQ(found, c.uncovered) << c.what;
    }
    // However deep it stands, up to the reader's nesting cap, an element's path costs the pass no
    // more than its depth, and the message shows its root and its last steps.
    const std::size_t depth = 900;
    std::string deep = "<Quillfen>";
    for (std::size_t i = 0; i < depth; ++i) {
        deep += "<a>";
    }
    deep += "<csv>x</csv>";
    for (std::size_t i = 0; i < depth; ++i) {
        deep += "</a>";
    }
    spit(path, deep + "</Quillfen>");
    const qf::ChainState chain = qf::read_chain(path);
    ASSERT_EQ(chain.uncovered.size(), 1u);
    EXPECT_EQ(chain.uncovered[0].where, "/Quillfen/.../a[1]/a[1]/a[1]/a[1]/a[1]/a[1]/a[1]/csv[1]");
}

// Without a visitor a block's csv text is hashed as it arrives; with one it is kept whole and
// hashed at the block's end. Both must find the same bad blocks, whatever order the fields take.
TEST(ReadChain, HashesTheCsvAsItComesAsAVisitorWouldSeeIt) {
    TempDir dir;
    const std::string path = dir.file("demo.qfl");
    const std::string big(200000, 'x');  // past the reader's text runs, so it arrives in pieces
    const auto block = [](const std::string& previous, const std::string& csv, const std::string& comment,
                          const std::string& datetime, bool fields_first) {
        const std::string hash = qf::hash_block(previous, csv, comment, datetime);
        const std::string rest = "<comment>" + comment + "</comment><datetime>" + datetime + "</datetime>";
        const std::string body = fields_first ? rest + "<csv>" + csv + "</csv>" : "<csv>" + csv + "</csv>" + rest;
        return std::pair{"<block>" + body + "<hash>" + hash + "</hash></block>", hash};
    };
    const auto [first, first_hash] = block("None", "a,b\n", "c", "d", false);
    const auto [second, second_hash] = block(first_hash, big, "c", "d", true);
    const auto [third, third_hash] = block(second_hash, "z", "c", "d", false);
    struct Case {
        const char* what;
        std::string document;
        std::vector<std::size_t> bad;
    };
    const std::vector<Case> cases = {
        {"a sound chain, the csv of block 2 last in its block", "<Quillfen>" + first + second + third + "</Quillfen>", {}},
        {"a csv text cut at its first child",
         "<Quillfen>" + first + "<block><csv>" + big + "<x/>tail</csv><comment>c</comment><datetime>d</datetime><hash>" +
             second_hash + "</hash></block>" + third + "</Quillfen>",
         {}},
        {"one byte more in a long csv",
         "<Quillfen>" + first + "<block><csv>" + big + "y</csv><comment>c</comment><datetime>d</datetime><hash>" +
             second_hash + "</hash></block>" + third + "</Quillfen>",
         {2}},
        {"a second csv in a block is not hashed",
         "<Quillfen><block><csv>a,b\n</csv><csv>other</csv><comment>c</comment><datetime>d</datetime><hash>" +
             first_hash + "</hash></block></Quillfen>",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, c.document);
        const auto positions = [](const qf::ChainState& chain) {
            std::vector<std::size_t> out;
            for (const qf::BadBlock& bad : chain.bad) {
                out.push_back(bad.position);
            }
            return out;
        };
        std::vector<std::size_t> seen_bad;
        const qf::ChainState walked = qf::walk_chain(path, "validate", [&](qf::ChainBlock& b) {
            if (b.bad) {
                seen_bad.push_back(b.position);
            }
            return true;
        });
        EXPECT_EQ(positions(qf::read_chain(path)), c.bad);
        EXPECT_EQ(positions(walked), c.bad);
        EXPECT_EQ(seen_bad, c.bad);
    }
}

// A pass tells its progress after each block and each piece of the file it reads: blocks and
// megabytes never go back, and the last report of a whole pass counts every block and every byte.
TEST(ReadChain, TellsHowFarItHasReadByBlocksAndMegabytes) {
    TempDir dir;
    const std::string path = dir.file("demo.qfl");
    struct Case {
        const char* what;
        std::size_t blocks;
        std::size_t snapshot_bytes;
        std::size_t stop_after;  // the walk needs no block past this one; 0: it reads them all
    };
    const std::vector<Case> cases = {
        {"a ledger under half a megabyte counts one", 3, 1000, 0},
        {"a ledger of several pieces of the file", 12, 300'000, 0},
        {"a walk that stops early", 12, 300'000, 2},
    };
    for (const Case& c : cases) {
        std::string doc = "<Quillfen>";
        std::string previous = "None";
        for (std::size_t n = 1; n <= c.blocks; ++n) {
            const std::string csv = std::string(c.snapshot_bytes - 1, static_cast<char>('a' + n % 26)) + "\n";
            previous = qf::hash_block(previous, csv, "c", "d");
            doc += "<block><csv>" + csv + "</csv><comment>c</comment><datetime>d</datetime><hash>" + previous +
                   "</hash></block>";
        }
        spit(path, doc + "</Quillfen>");
        std::vector<qf::Progress> seen;
        const qf::ProgressSink sink = [&](const qf::Progress& p) { seen.push_back(p); };
        const qf::ChainState chain = qf::walk_chain(
            path, "test", [&](qf::ChainBlock& b) { return c.stop_after == 0 || b.position < c.stop_after; }, 0, sink);
        const std::size_t megabytes = std::max<std::size_t>(1, (doc.size() + 500'000) / 1'000'000);
        ASSERT_GE(seen.size(), chain.blocks) << c.what;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].step, "reading blocks") << c.what;
            EXPECT_EQ(seen[i].unit, "MB") << c.what;
            EXPECT_EQ(seen[i].items_unit, seen[i].items == 1 ? "block" : "blocks") << c.what;
            EXPECT_EQ(seen[i].total, megabytes) << c.what;
            EXPECT_LE(seen[i].done, seen[i].total) << c.what;
            if (i > 0) {
                EXPECT_GE(seen[i].items, seen[i - 1].items) << c.what;
                EXPECT_GE(seen[i].done, seen[i - 1].done) << c.what;
            }
        }
        EXPECT_EQ(seen.back().items, c.stop_after == 0 ? c.blocks : c.stop_after) << c.what;
        if (c.stop_after == 0) {
            EXPECT_EQ(seen.back().done, megabytes) << c.what;
        } else {
            EXPECT_LT(seen.back().done, megabytes) << c.what;
        }
    }
    // read_chain tells the same, and a pass without a sink tells nothing and finds the same.
    std::size_t reports = 0;
    const qf::ChainState told = qf::read_chain(path, 0, [&](const qf::Progress&) { ++reports; });
    EXPECT_GE(reports, 12u);
    EXPECT_EQ(told.stored_hashes, qf::read_chain(path).stored_hashes);
}

}  // namespace
