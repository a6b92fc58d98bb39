// Directory creation and its registry.
#include "state.h"
#include "directories.h"
#include "support/launcher_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::ElementsAre;
using zirven_test::exists_no_follow;
using zirven_test::file_mode;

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
        return {launcher_state.created_dirs, launcher_state.created_dirs + launcher_state.created_dir_count};
    }

    std::string at(const std::string& name) const { return base_ / name; }

    zirven_test::TempDir base_;
    mode_t old_umask_ = 0;
};

TEST_F(Directories, MissingAncestorsAreMadeOutermostFirst)
{
    ensure_parent_directories(at("E/a/b/f").c_str());
    EXPECT_THAT(registry(), ElementsAre(at("E"), at("E/a"), at("E/a/b")));
    for (const char* dir : {"E", "E/a", "E/a/b"})
        EXPECT_EQ(file_mode(at(dir)), 0700u) << dir;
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
    ASSERT_EQ(symlink("planted", at("link").c_str()), 0);
    zirven_test::write_file(at("file"), "");
    for (const char* name : {"planted", "link", "file"}) {
        SCOPED_TRACE(name);
        zirven_test::reset_launcher_state();
        const std::string dir = at(name);
        strcpy(launcher_state.extraction_dir, dir.c_str());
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
    ensure_parent_directories((fresh + "/program").c_str());
    EXPECT_EQ(launcher_state.created_dir_count, 3);
}

TEST_F(Directories, DirectoryThatCannotBeMadeIsNotRegistered)
{
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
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
    for (int i = 0; i < REGISTRY_SLOTS; ++i)
        launcher_state.created_dirs[i] = strdup(("/registered/" + std::to_string(i)).c_str());
    launcher_state.created_dir_count = REGISTRY_SLOTS;

    const std::string dir = at("one-too-many");
    EXPECT_TRUE(ensure_directory(dir.c_str()));
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(launcher_state.created_dir_count, REGISTRY_SLOTS);
    // Not remembered: every request tests the disk again.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ensure_parent_directories((dir + "/f").c_str());
    EXPECT_TRUE(exists_no_follow(dir));
    EXPECT_EQ(launcher_state.created_dir_count, REGISTRY_SLOTS);
    // The remembered ones still answer without the disk.
    EXPECT_TRUE(ensure_directory("/registered/1023"));
    EXPECT_FALSE(exists_no_follow("/registered"));
}

} // namespace
