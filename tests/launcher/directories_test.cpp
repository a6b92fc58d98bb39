// Directory creation and its registry, and the removal of a tree.
#include "state.h"
#include "directories.h"
#include "support/launcher_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <sys/wait.h>
#include <vector>

namespace {

using testing::ElementsAre;
using zirven_test::exists_no_follow;
using zirven_test::file_mode;
using zirven_test::write_file;

// Exercises the creation of directories, the registry that remembers them, and the removal of a
// tree, all on real scratch directories. The creation tests share the global launcher_state, so
// this fixture resets it before and after each test. It also clears the umask, so that the modes
// read back are the ones the launcher asked for. Requests go through ensure_directory() for one
// directory or ensure_parent_directories() for the ancestors of a path, and registry() shows what
// was remembered. The removal tests have a fixture of their own and need no launcher state.
class Directories : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        old_umask_ = umask(0);
    }
    void TearDown() override
    {
        umask(old_umask_);
        zirven_test::reset_launcher_state();
    }

    static std::vector<std::string> registry()
    {
        // Copies the used slots, from the first up to created_dir_count, in the order of
        // registration; the tests rely on that order.
        return {launcher_state.created_dirs, launcher_state.created_dirs + launcher_state.created_dir_count};
    }

    std::string at(const std::string& name) const { return base_ / name; }

    zirven_test::ScratchDir base_;
    mode_t old_umask_ = 0;
};

TEST_F(Directories, MissingAncestorsAreMadeOutermostFirst)
{
    ensure_parent_directories(at("E/a/b/f").c_str());
    EXPECT_THAT(registry(), ElementsAre(at("E"), at("E/a"), at("E/a/b")));
    for (const char* dir : {"E", "E/a", "E/a/b"})
        EXPECT_EQ(file_mode(at(dir)), 0700u) << dir;
    // The last component names the entry to come, so it is neither created nor registered.
    EXPECT_FALSE(exists_no_follow(at("E/a/b/f")));

    // Later entries of these directories cost a lookup; a new one adds itself.
    ensure_parent_directories(at("E/a/b/g").c_str());
    ensure_parent_directories(at("E/a/h").c_str());
    ensure_parent_directories(at("E/c/h").c_str());
    EXPECT_THAT(registry(), ElementsAre(at("E"), at("E/a"), at("E/a/b"), at("E/c")));
}

TEST_F(Directories, ExistingObjectIsRegisteredAsItIs)
{
    ASSERT_EQ(mkdir(at("shared").c_str(), 0755), 0);
    zirven_test::write_file(at("file"), "");
    ASSERT_EQ(chmod(at("file").c_str(), 0640), 0);
    // Whatever stands under the name counts as success, even a regular file, and it is registered
    // without a change to its mode.
    EXPECT_TRUE(ensure_directory(at("shared").c_str()));
    EXPECT_TRUE(ensure_directory(at("file").c_str()));
    EXPECT_THAT(registry(), ElementsAre(at("shared"), at("file")));
    EXPECT_EQ(file_mode(at("shared")), 0755u);
    EXPECT_EQ(file_mode(at("file")), 0640u);
}

// Only the extraction directory must be new: whatever stands under its name
// already (a directory, a link to one, a file) ends the run untouched.
TEST_F(Directories, ExtractionDirectoryThatExistsAlreadyEndsTheRun)
{
    ASSERT_EQ(mkdir(at("planted").c_str(), 0777), 0);
    // The target is relative to the link's own directory, so this link leads to the existing
    // "planted".
    ASSERT_EQ(symlink("planted", at("link").c_str()), 0);
    zirven_test::write_file(at("file"), "");
    for (const char* name : {"planted", "link", "file"}) {
        SCOPED_TRACE(name);
        zirven_test::reset_launcher_state();
        const std::string dir = at(name);
        // This path is what sets the extraction directory apart: the same existing objects are
        // accepted by ensure_directory() when they are not named here.
        strcpy(launcher_state.extraction_dir, dir.c_str());
        // The statement runs in a child process, so its exit does not end the test, and the disk
        // can be checked afterwards for what it left.
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stderr();
                ensure_parent_directories((dir + "/program").c_str());
            },
            testing::ExitedWithCode(2),
            // Death tests run in a fresh process with a temporary directory of its own.
            testing::AllOf(testing::StartsWith("Error, extraction directory '/"),
                testing::EndsWith(std::string("/") + name + "' exists already.\n")));
    }
    EXPECT_EQ(file_mode(at("planted")), 0777u);
    EXPECT_FALSE(exists_no_follow(at("planted/program")));

    // A new one is made, with its missing parents, and then remembered.
    zirven_test::reset_launcher_state();
    const std::string fresh = at("tmp/E");
    strcpy(launcher_state.extraction_dir, fresh.c_str());
    ensure_parent_directories((fresh + "/a/program").c_str());
    EXPECT_THAT(registry(), ElementsAre(at("tmp"), fresh, fresh + "/a"));
    // The directory exists by now, but it is found in the registry, so the rule that it must be
    // new does not end the run. The count stays at 3.
    ensure_parent_directories((fresh + "/program").c_str());
    EXPECT_EQ(launcher_state.created_dir_count, 3);
}

TEST_F(Directories, DirectoryThatCannotBeMadeIsNotRegistered)
{
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    // "missing/x" fails because ensure_directory() makes one level and not the parents. "dangling"
    // fails because the name is taken by a link that leads nowhere, so no directory can be made
    // there or found through it.
    for (const char* dir : {"missing/x", "dangling"}) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(ensure_directory(at(dir).c_str()));
    }
    EXPECT_EQ(launcher_state.created_dir_count, 0);
}

TEST_F(Directories, RegisteredDirectoryIsNeverLookedAtAgain)
{
    const std::string dir = at("gone");
    ASSERT_TRUE(ensure_directory(dir.c_str()));
    // Removed behind the registry's back: the calls below still succeed, yet the directory stays
    // gone, which shows that the answer came from memory and not from the disk.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    EXPECT_TRUE(ensure_directory(dir.c_str()));
    ensure_parent_directories((dir + "/f").c_str());
    EXPECT_FALSE(exists_no_follow(dir));
    EXPECT_EQ(launcher_state.created_dir_count, 1);
}

TEST_F(Directories, KeysAreComparedAsWrittenWithoutNormalising)
{
    const std::string dir = at("E/a");
    ASSERT_EQ(mkdir(at("E").c_str(), 0700), 0);
    ASSERT_TRUE(ensure_directory(dir.c_str()));
    // A spelling of its own tests the disk: the directory comes back.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    EXPECT_TRUE(ensure_directory(at("E//a").c_str()));
    EXPECT_TRUE(exists_no_follow(dir));
    // With a trailing slash it is a third key for the same directory, found on disk this time and
    // registered beside the other two.
    EXPECT_TRUE(ensure_directory((dir + "/").c_str()));
    EXPECT_THAT(registry(), ElementsAre(dir, at("E//a"), dir + "/"));
}

TEST_F(Directories, PathsWithoutAParentBelowTheRootDoNothing)
{
    for (const char* path : {"/zirven-top-level-file", "bare-name", "/"}) {
        SCOPED_TRACE(path);
        ensure_parent_directories(path);
        EXPECT_EQ(launcher_state.created_dir_count, 0);
    }
}

TEST_F(Directories, FullRegistryStillCreatesButRemembersNothing)
{
    // None of these names exists on disk, so a later success for one of them can come from the
    // registry alone.
    for (int i = 0; i < REGISTRY_SLOTS; ++i)
        launcher_state.created_dirs[i] = strdup(("/registered/" + std::to_string(i)).c_str());
    launcher_state.created_dir_count = REGISTRY_SLOTS;

    const std::string dir = at("one-too-many");
    EXPECT_TRUE(ensure_directory(dir.c_str()));
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(launcher_state.created_dir_count, REGISTRY_SLOTS);
    // Not remembered: every request tests the disk again.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    // The removed directory comes back, unlike a registered one, whose removal goes unnoticed.
    ensure_parent_directories((dir + "/f").c_str());
    EXPECT_TRUE(exists_no_follow(dir));
    EXPECT_EQ(launcher_state.created_dir_count, REGISTRY_SLOTS);
    // The remembered ones still answer without the disk.
    EXPECT_TRUE(ensure_directory("/registered/1023"));
    EXPECT_FALSE(exists_no_follow("/registered"));
}

// Removal of a directory tree, as the clean-up does it.

void make_dir(const std::string& path, mode_t mode = 0755)
{
    // A failed ASSERT returns from this helper and not from the calling test, which goes on with
    // the failure recorded; the message names the path and the error for that reason.
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void make_link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

class RemoveTree : public testing::Test {
protected:
    std::string at(const std::string& name) const { return base_ / name; }
    zirven_test::ScratchDir base_;
};

TEST_F(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks)
{
    // Stands beside T, not in it. An absolute and a relative link inside T lead here, so a walk
    // that followed either would delete "keep".
    make_dir(at("outside"));
    write_file(at("outside/keep"), "kept");
    make_dir(at("T"));
    make_dir(at("T/a"));
    make_dir(at("T/a/b"));
    make_dir(at("T/a/b/empty"));
    write_file(at("T/a/b/file"), "x");
    // A legal file name: just "." and ".." are special, so a walk that skipped every name
    // beginning with a dot would leave this one and the hidden ones, and T could not be removed.
    write_file(at("T/..."), "dots");
    write_file(at("T/.hidden"), "hidden");
    make_dir(at("T/.hidden-dir"));
    make_link(at("outside"), at("T/to-outside"));
    // Resolved from T/a, two levels up, so it reaches the same "outside" as the absolute link.
    make_link("../../outside", at("T/a/relative-to-outside"));
    make_link("nowhere", at("T/dangling"));
    // Opening a fifo for reading normally waits for a writer, so the walk has to unlink it without
    // opening it.
    ASSERT_EQ(mkfifo(at("T/a/fifo").c_str(), 0600), 0);

    EXPECT_EQ(remove_directory_tree(at("T").c_str()), 0);
    EXPECT_FALSE(exists_no_follow(at("T")));
    EXPECT_EQ(zirven_test::read_file(at("outside/keep")), "kept");
}

TEST_F(RemoveTree, EmptyDirectoryIsRemoved)
{
    make_dir(at("T"));
    EXPECT_EQ(remove_directory_tree(at("T").c_str()), 0);
    EXPECT_FALSE(exists_no_follow(at("T")));
}

TEST_F(RemoveTree, WhatIsNoDirectoryIsLeftAlone)
{
    make_dir(at("real"));
    write_file(at("real/keep"), "");
    make_link(at("real"), at("link-to-dir"));
    write_file(at("file"), "");
    for (const char* name : {"missing", "link-to-dir", "file"}) {
        SCOPED_TRACE(name);
        // A link to a directory is refused like a file: neither the link nor what it leads to may
        // be touched.
        EXPECT_EQ(remove_directory_tree(at(name).c_str()), -1);
    }
    EXPECT_TRUE(exists_no_follow(at("real/keep")));
    EXPECT_TRUE(exists_no_follow(at("link-to-dir")));
    EXPECT_TRUE(exists_no_follow(at("file")));
}

TEST_F(RemoveTree, EntryThatCannotBeRemovedStopsTheWalk)
{
    // Permission bits bind only a user without privileges: when running as
    // root, the walk runs in a child that becomes nobody, over a tree it owns.
    const uid_t nobody = 65534;
    make_dir(at("T"));
    make_dir(at("T/locked"));
    write_file(at("T/locked/file"), "");
    bool as_root = geteuid() == 0;
    if (as_root) {
        // The unprivileged user needs search permission on the scratch directory to reach T at
        // all.
        ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
        for (const char* name : {"T", "T/locked", "T/locked/file"})
            ASSERT_EQ(lchown(at(name).c_str(), nobody, nobody), 0) << name;
    }
    // Comes after the file is in place and has its owner. Without write permission on "locked",
    // the file in it cannot be unlinked, whatever the file's own mode.
    ASSERT_EQ(chmod(at("T/locked").c_str(), 0555), 0);

    int result;
    if (as_root) {
        // Privileges given up with setuid() cannot be taken back, so a child gives them up and the
        // test process keeps its own.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group goes first: once the user has changed, the process may no longer change
            // its group.
            if (setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(10);
            // Still able to write there: the permission bits are not enforced.
            int probe = open(at("T/locked/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (probe >= 0)
                _exit(11);
            // _exit() skips the exit handlers and the flushing of buffers that the child inherited
            // from the test process. Code 0 means the walk failed as expected; 10 and 11 are kept
            // for a setup that proves nothing.
            _exit(remove_directory_tree(at("T").c_str()) == -1 ? 0 : 1);
        }
        std::optional<int> status = zirven_test::wait_for_exit(pid);
        ASSERT_TRUE(status && WIFEXITED(*status));
        if (WEXITSTATUS(*status) == 10 || WEXITSTATUS(*status) == 11)
            GTEST_SKIP() << "cannot run as an unprivileged user here (setuid to 65534 failed or "
                            "permission bits are not enforced)";
        // Turns the exit code back into the walk's return value, so that both branches meet the
        // same checks: 0 becomes -1, anything else becomes 0 and fails.
        result = WEXITSTATUS(*status) == 0 ? -1 : 0;
    } else {
        result = remove_directory_tree(at("T").c_str());
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(exists_no_follow(at("T/locked/file")));
    EXPECT_TRUE(exists_no_follow(at("T/locked")));
    EXPECT_TRUE(exists_no_follow(at("T")));
}

} // namespace
