// The chain walk: blocks, fields, and the last csv and hash elements that extract and update take.
#include "formats/chain_walk.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
