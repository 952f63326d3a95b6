/*
 * Covers the choice of the state directory and its preparation on disk. state_directory_path is a
 * matter of strings alone and is checked by a table; prepare_state_directory is run on temporary
 * directories and gives back either a path or a problem in words. The refusal table plants an
 * obstacle first and then expects an empty path, a message with the reason, and the same listing
 * as before.
 */
#include "common/state_directory.hpp"

#include "support/cases.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qftest;

namespace {

// The environment is given as two strings, the XDG state home and then the home directory; an
// empty one stands for a variable that is not set. An empty `expected` means that neither gives an
// absolute path.
struct PathCase {
    const char* name;
    qf::StateEnvironment environment;
    std::string expected;
};
using qftest::PrintTo;

class StateDirectoryPath : public testing::TestWithParam<PathCase> {};

TEST_P(StateDirectoryPath, FollowsXdgStateHomeThenHome) {
    EXPECT_EQ(qf::state_directory_path(GetParam().environment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateDirectoryPath,
    testing::Values(PathCase{"XdgAbsolute", {"/x/state", "/home/u"}, "/x/state/quillfen"},
                    PathCase{"XdgTrailingSlash", {"/x/state/", "/home/u"}, "/x/state/quillfen"},
                    PathCase{"XdgRelativeIsIgnored", {"x/state", "/home/u"}, "/home/u/.local/state/quillfen"},
                    PathCase{"XdgUnset", {"", "/home/u"}, "/home/u/.local/state/quillfen"},
                    PathCase{"HomeIsRoot", {"", "/"}, "/.local/state/quillfen"},
                    PathCase{"NoHome", {"", ""}, ""},
                    PathCase{"HomeRelative", {"", "home/u"}, ""},
                    PathCase{"XdgRelativeAndNoHome", {"state", ""}, ""}),
    case_name);

// With the umask at 0, mkdir applies the mode it is given unchanged, so the 0700 seen here must
// come from the code and not from the caller's mask.
TEST(StateDirectory, IsCreatedWithItsParentsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const mode_t old_mask = umask(0);
    // Not even "home" exists yet, so the whole chain of parents has to be made.
    const qf::StateDirectory state = qf::prepare_state_directory({"", dir.file("home")});
    // The umask belongs to the whole process, so it is put back before any check can leave the
    // test.
    umask(old_mask);
    ASSERT_EQ(state.problem, "");
    EXPECT_EQ(state.path, dir.file("home/.local/state/quillfen"));
    EXPECT_EQ(mode_of(state.path), 0700u);
    EXPECT_EQ(mode_of(dir.file("home/.local")), 0700u);
    // Prepared again, the directory is simply used.
    EXPECT_EQ(qf::prepare_state_directory({"", dir.file("home")}).path, state.path);
}

// Read access for others is no ground for refusal, and the mode is left at 0755 rather than
// tightened to 0700.
TEST(StateDirectory, AnExistingDirectoryOthersCanOnlyReadIsUsedAsItIs) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("quillfen").c_str(), 0755), 0);
    // The umask can take bits away from the mode given to mkdir but not from one given to chmod,
    // so this makes 0755 certain.
    ASSERT_EQ(chmod(dir.file("quillfen").c_str(), 0755), 0);
    const qf::StateDirectory state = qf::prepare_state_directory({dir.path, ""});
    EXPECT_EQ(state.problem, "");
    EXPECT_EQ(state.path, dir.file("quillfen"));
    EXPECT_EQ(mode_of(state.path), 0755u);
}

// Each case plants something at (or above) <dir>/quillfen, then expects it refused with a reason.
struct RefusalCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. They return void, as
    // ASSERT_ macros require.
    void (*plant)(const TempDir& dir);
    std::string reason;
};

class StateDirectoryRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(StateDirectoryRefusal, IsReportedAsDataAndNothingIsCreated) {
    TempDir dir;
    GetParam().plant(dir);
    // Listed after planting, so the comparison at the end shows only what the call itself did.
    const std::vector<std::string> before = list_dir(dir.path);
    const qf::StateDirectory state = qf::prepare_state_directory({dir.file("base"), ""});
    EXPECT_EQ(state.path, "");
    // The message is checked in two parts: the beginning with the path, common to the cases, and
    // the reason, which differs from case to case.
    EXPECT_NE(state.problem.find("cannot keep trust state in '" + dir.file("base/quillfen") + "'"), std::string::npos)
        << state.problem;
    EXPECT_NE(state.problem.find(GetParam().reason), std::string::npos) << state.problem;
    EXPECT_EQ(list_dir(dir.path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateDirectoryRefusal,
    testing::Values(
        RefusalCase{"SymbolicLink",
                    [](const TempDir& d) {
                        mkdir(d.file("base").c_str(), 0700);
                        mkdir(d.file("elsewhere").c_str(), 0700);
                        // The link leads to a directory that is itself owned by the caller with
                        // mode 0700, so the link is the only thing left to object to.
                        ASSERT_EQ(symlink(d.file("elsewhere").c_str(), d.file("base/quillfen").c_str()), 0);
                    },
                    "it is a symbolic link"},
        RefusalCase{"OwnedByAnotherUser",
                    [](const TempDir& d) {
                        mkdir(d.file("base").c_str(), 0700);
                        mkdir(d.file("base/quillfen").c_str(), 0700);
                        // Needs the right to change owners. A failed ASSERT_ leaves only this
                        // lambda; the test body goes on and is marked as failed.
                        ASSERT_EQ(chown(d.file("base/quillfen").c_str(), 1001, 1001), 0);
                    },
                    "it is owned by user 1001, not by user " + std::to_string(geteuid())},
        RefusalCase{"WritableByOthers",
                    [](const TempDir& d) {
                        mkdir(d.file("base").c_str(), 0700);
                        mkdir(d.file("base/quillfen").c_str(), 0700);
                        // Set by chmod, because the usual umask would strip the write bits from a
                        // mode passed to mkdir.
                        chmod(d.file("base/quillfen").c_str(), 0777);
                    },
                    "others can write it (mode 0777)"},
        RefusalCase{"WritableByTheGroup",
                    [](const TempDir& d) {
                        mkdir(d.file("base").c_str(), 0700);
                        mkdir(d.file("base/quillfen").c_str(), 0700);
                        // Write access for the group alone is enough for a refusal, and the
                        // message shows the mode as found.
                        chmod(d.file("base/quillfen").c_str(), 0770);
                    },
                    "others can write it (mode 0770)"},
        RefusalCase{"ARegularFile",
                    [](const TempDir& d) {
                        mkdir(d.file("base").c_str(), 0700);
                        // Even an empty file of the caller's own is refused, and it is left in
                        // place.
                        spit(d.file("base/quillfen"), "");
                    },
                    "it is not a directory"},
        // Root ignores permission bits, so a file where a parent should be makes creation fail.
        RefusalCase{"ParentCannotBeCreated", [](const TempDir& d) { spit(d.file("base"), ""); },
                    "cannot create it: Not a directory"}),
    case_name);

// "home" is a regular file, so the first directory to be made beneath it, .local, fails. The
// message gives both the directory that was wanted and the one where creation stopped.
TEST(StateDirectory, ACreationFailureHigherUpNamesTheDirectoryThatFailed) {
    TempDir dir;
    spit(dir.file("home"), "");
    const qf::StateDirectory state = qf::prepare_state_directory({"", dir.file("home")});
    EXPECT_EQ(state.path, "");
    EXPECT_EQ(state.problem, "cannot keep trust state in '" + dir.file("home/.local/state/quillfen") +
                                 "': cannot create '" + dir.file("home/.local") + "': Not a directory");
}

// An unset HOME and a relative one are told apart in the message. The relative XDG value "rel" is
// passed over without a word of its own.
TEST(StateDirectory, NoHomeIsReportedAsData) {
    EXPECT_EQ(qf::prepare_state_directory({"", ""}).problem, "cannot keep trust state: HOME is not set");
    EXPECT_EQ(qf::prepare_state_directory({"rel", "rel"}).problem,
              "cannot keep trust state: HOME is not an absolute path");
}

}  // namespace
