// The chain walk: blocks, fields, and the last csv and hash elements that extract and update take.
#include "formats/chain_walk.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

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

}  // namespace
