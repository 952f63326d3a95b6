/*
 * Checks how files are replaced and read: new content goes to a temporary beside the target and
 * takes the target's place on commit, so a reader finds the old text or the new one, not a
 * mixture. Most tests use write_file_atomic, while those that need to look between the steps drive
 * AtomicFile through write, make_private and commit. Destroying an AtomicFile without commit gives
 * the replacement up. Each test that writes has its own temporary directory, and listing it
 * afterwards reveals leftovers.
 */
#include "common/files.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qftest;

namespace {


TEST(DirectoryOf, NamesTheDirectoryPartOfAPath) {
    // The cut is at the last slash, so "a/" gives "a". Two cases need care: no slash means the
    // current directory, and a file directly below the root keeps "/" instead of an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"demo.qfl", "."}, {"/demo.qfl", "/"}, {"/srv/demo.qfl", "/srv"}, {"a/b/demo.qfl", "a/b"}, {"a/", "a"},
    };
    for (const auto& [path, directory] : cases) {
        EXPECT_EQ(qf::directory_of(path), directory) << path;
    }
}

TEST(AtomicFile, NewFileGetsOrdinaryModeAndNoTemporaryRemains) {
    TempDir dir;
    qf::write_file_atomic(dir.file("a.csv"), "hello", qf::FileAccess::ordinary, "file");
    EXPECT_EQ(slurp(dir.file("a.csv")), "hello");
    // With a umask of 022 this is 0644. The umask is read at run time so that the test holds under
    // other settings.
    EXPECT_EQ(mode_of(dir.file("a.csv")), 0666 & ~current_umask());
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.csv"});
}

TEST(AtomicFile, ReplacementKeepsTheModeOfTheFileItReplaces) {
    TempDir dir;
    spit(dir.file("a.qfl"), "old");
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so the result
    // shows where the mode came from.
    chmod(dir.file("a.qfl").c_str(), 0640);
    qf::write_file_atomic(dir.file("a.qfl"), "new", qf::FileAccess::ordinary, "ledger");
    EXPECT_EQ(slurp(dir.file("a.qfl")), "new");
    EXPECT_EQ(mode_of(dir.file("a.qfl")), 0640u);
}

TEST(AtomicFile, OwnerOnlyNarrowsAWiderExistingFile) {
    TempDir dir;
    spit(dir.file("secret.qfs"), "old");
    chmod(dir.file("secret.qfs").c_str(), 0644);
    qf::write_file_atomic(dir.file("secret.qfs"), "new", qf::FileAccess::owner_only, "private key");
    EXPECT_EQ(mode_of(dir.file("secret.qfs")), 0600u);
}

TEST(AtomicFile, OwnerOnlyTemporaryIsPrivateWhileBeingWritten) {
    TempDir dir;
    // Not committed on purpose. file is declared after dir and so is destroyed first, while the
    // directory still exists.
    qf::AtomicFile file(dir.file("secret.qfs"), qf::FileAccess::owner_only, "private key");
    file.write("partial");
    EXPECT_EQ(mode_of(file.temp_path()), 0600u);
    // The temporary is named after its target with a dot on either side; ".secret.qfs." is 12
    // characters, and what follows is left unchecked.
    EXPECT_EQ(file.temp_path().substr(file.temp_path().rfind('/') + 1, 12), ".secret.qfs.");
}

// Which mode a replaced file ends with: borrowed only from the caller's own file, and 0600 once it
// holds a secret, with the wider mode it replaced reported.
TEST(AtomicFile, ModeComesOnlyFromTheCallersOwnFileAndNarrowsForSecrets) {
    const mode_t fresh = 0666 & ~current_umask();
    struct Case {
        const char* label;
        bool exists;
        mode_t before;
        bool others;  // the replaced file belongs to another user
        bool secret;
        mode_t after;
        std::optional<mode_t> narrowed;
    };
    // With umask 022, another user's 0666 file is replaced by one with 0644, since its mode is not
    // borrowed. For secrets, narrowed is set when others lose access: 0644 to 0600 reports 0644,
    // but 0400 to 0600 reports nothing because nobody else could read the file before.
    const Case cases[] = {
        {"new file", false, 0, false, false, fresh, std::nullopt},
        {"own file", true, 0640, false, false, 0640, std::nullopt},
        {"other user's file", true, 0666, true, false, fresh, std::nullopt},
        {"new file, secret", false, 0, false, true, 0600, std::nullopt},
        {"own 0644 file, secret", true, 0644, false, true, 0600, 0644},
        {"own 0600 file, secret", true, 0600, false, true, 0600, std::nullopt},
        {"own 0400 file, secret", true, 0400, false, true, 0600, std::nullopt},
        {"other user's 0666 file, secret", true, 0666, true, true, 0600, 0666},
    };
    for (const Case& c : cases) {
        if (c.others && geteuid() != 0) {
            continue;  // only root can give a file to another user
        }
        TempDir dir;
        const std::string path = dir.file("out.csv");
        if (c.exists) {
            spit(path, "old");
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
            if (c.others) {
                ASSERT_EQ(chown(path.c_str(), 1001, 1001), 0);
            }
        }
        qf::AtomicFile file(path, qf::FileAccess::ordinary, "CSV file");
        file.write("new");
        // Until finish(), whatever the final mode, nobody else can read the temporary.
        EXPECT_EQ(mode_of(file.temp_path()), 0600u) << c.label;
        if (c.secret) {
            file.make_private();
        }
        // Asked before commit, so a caller can learn about the narrowing while the old file is
        // still in place.
        EXPECT_EQ(file.narrowed_from(), c.narrowed) << c.label;
        file.commit();
        EXPECT_EQ(mode_of(path), c.after) << c.label;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Replacement puts a new file under the name, so the owner becomes the caller even where
        // the old file belonged to someone else.
        EXPECT_EQ(st.st_uid, geteuid()) << c.label;
    }
}

TEST(AtomicFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0755);
    spit(dir.file("real/demo.qfl"), "old");
    // The link is relative, so it must be resolved from the directory that holds it and not from
    // the working directory.
    ASSERT_EQ(symlink("real/demo.qfl", dir.file("demo.qfl").c_str()), 0);
    qf::write_file_atomic(dir.file("demo.qfl"), "new", qf::FileAccess::ordinary, "ledger");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not show whether it survived.
    ASSERT_EQ(lstat(dir.file("demo.qfl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(dir.file("real/demo.qfl")), "new");
    EXPECT_EQ(list_dir(dir.file("real")), std::vector<std::string>{"demo.qfl"});
}

TEST(AtomicFile, AbandonedReplacementLeavesOldContentAndNoTemporary) {
    TempDir dir;
    spit(dir.file("a.csv"), "old");
    {
        // The inner block ends without commit, so the destructor has to discard the temporary
        // before the checks below run.
        qf::AtomicFile file(dir.file("a.csv"), qf::FileAccess::ordinary, "file");
        file.write(std::string(3 << 20, 'x'));  // larger than the write buffer, so bytes reach the temporary
    }
    EXPECT_EQ(slurp(dir.file("a.csv")), "old");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.csv"});
}

TEST(AtomicFile, MissingDirectoryFailsNamingTheFile) {
    TempDir dir;
    try {
        qf::write_file_atomic(dir.file("nowhere/a.csv"), "x", qf::FileAccess::ordinary, "working CSV");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The message quotes the path that was asked for, not the name of the temporary that could
        // not be created.
        EXPECT_EQ(std::string(e.what()), "cannot create working CSV '" + dir.file("nowhere/a.csv") +
                                             "': No such file or directory");
    }
}

TEST(ReadFile, MissingFileNamesWhatAndWhy) {
    try {
        qf::read_file("/nonexistent/demo.qfl", "ledger");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read ledger '/nonexistent/demo.qfl': No such file or directory");
    }
}

TEST(ReadFile, ReadsBinaryContentWhole) {
    TempDir dir;
    std::string bytes(200000, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes holds all byte values, including zero
    // and newline, which text handling might cut short or alter.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    spit(dir.file("b"), bytes);
    EXPECT_EQ(qf::read_file(dir.file("b"), "file"), bytes);
}

}  // namespace

namespace {

TEST(AtomicFile, ReplacementKeepsOnlyThePermissionBits) {
    TempDir dir;
    spit(dir.file("out.csv"), "old");
    ASSERT_EQ(chmod(dir.file("out.csv").c_str(), 07755), 0);
    qf::write_file_atomic(dir.file("out.csv"), "new", qf::FileAccess::ordinary, "CSV file");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("out.csv").c_str(), &st), 0);
    // The mask is 07777 and not 0777, so a surviving setuid, setgid or sticky bit would show up:
    // 07755 has to come out as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(AtomicFile, AFifoIsWrittenInPlaceOnlyOnceTheOutputIsComplete) {
    TempDir dir;
    const std::string fifo = dir.file("out.csv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading without blocking, so that the writer's open finds a reader.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        qf::AtomicFile file(fifo, qf::FileAccess::ordinary, "CSV file");
        file.write("header");
        file.write("body");
        // Overwrites the first six bytes. A FIFO cannot seek, so this works only while the output
        // is still held back.
        file.write_at(0, "HEADER");
        char byte = 0;
        // On a non-blocking FIFO, -1 means that a writer has it open but nothing is in it; without
        // a writer the read would return 0.
        EXPECT_EQ(read(reader, &byte, 1), -1) << "nothing may reach the FIFO before the output is complete";
        file.commit();
    }
    char got[32] = {};
    // Six bytes of HEADER and four of body. They fit in the pipe's buffer, so commit can finish
    // before this same thread reads them.
    EXPECT_EQ(read(reader, got, sizeof got), 10);
    EXPECT_EQ(std::string(got), "HEADERbody");
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.csv"});
}

}  // namespace
