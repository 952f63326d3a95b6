#include "common/project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Project, EveryFileNameComesFromTheTargetOnce) {
    struct Case {
        std::string target;
        std::vector<std::string> names;  // ledger, csv, packed, checkpoint, base
    };
    const std::vector<Case> cases = {
        {"demo", {"demo.qfl", "demo.csv", "demo.qfk", "demo.qfc", "demo"}},
        {"sub/dir/demo", {"sub/dir/demo.qfl", "sub/dir/demo.csv", "sub/dir/demo.qfk", "sub/dir/demo.qfc", "demo"}},
        {"/abs/x.qfl", {"/abs/x.qfl.qfl", "/abs/x.qfl.csv", "/abs/x.qfl.qfk", "/abs/x.qfl.qfc", "x.qfl"}},
        {"a/", {"a/.qfl", "a/.csv", "a/.qfk", "a/.qfc", ""}},
    };
    for (const Case& c : cases) {
        const qf::Project p = qf::project_named(c.target);
        EXPECT_EQ(p.name, c.target);
        EXPECT_EQ((std::vector<std::string>{p.ledger, p.csv, p.packed, p.checkpoint, p.base}), c.names) << c.target;
    }
}

// A ledger named by its file: with the ledger suffix it is the project of that name; with another
// suffix the file stays the ledger and the other names are built on its whole name.
TEST(Project, OfALedgerFileKeepsTheFileAsTheLedger) {
    const qf::Project named = qf::project_of_ledger("dir/demo.qfl");
    EXPECT_EQ(named.name, "dir/demo");
    EXPECT_EQ(named.checkpoint, "dir/demo.qfc");
    EXPECT_EQ(named.base, "demo");

    const qf::Project other = qf::project_of_ledger("dir/chain.xml");
    EXPECT_EQ(other.ledger, "dir/chain.xml");
    EXPECT_EQ(other.checkpoint, "dir/chain.xml.qfc");
    EXPECT_EQ(other.base, "chain.xml");
}

}  // namespace
