// The walk from "/" through descriptors that a cached copy and a bundle's
// per-user directory are reached by: every component judged before the
// next is opened, the one at fault named with the rule that it failed, and
// the names split as the kernel would split them.
#include "owned_walk.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/files.hpp"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;
using zirven_test::ScratchDir;

struct WalkCase {
    const char* label;
    // Makes what the walk meets below the scratch directory.
    std::function<void(const fs::path&)> lay_out;
    const char* path;  // walked, below the scratch directory
    bool make;
    // Expected: the walk reaches the directory (then at, relative to the
    // scratch directory, is what it opened), or fails at the component at,
    // for the reason fault (a rule) or error (an errno).
    bool reached;
    const char* at;
    const char* fault = nullptr;
    int error = 0;
    bool needs_root = false;
};

void directory(const fs::path& path, mode_t mode = 0700)
{
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class Walk : public testing::Test {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }
    ScratchDir scratch_;
};

class OwnedWalk : public Walk, public testing::WithParamInterface<WalkCase> {};

TEST_P(OwnedWalk, ReachesTheDirectoryOrNamesTheComponentAtFault)
{
    const WalkCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a directory to another user";
    c.lay_out(scratch_.path());
    const std::string path = scratch_.path().string() + "/" + c.path;
    Component found;
    const bool reached = open_walked_directory(path.c_str(), path.size(), c.make, found);
    ASSERT_EQ(reached, c.reached) << launcher_state.walk_fault_path << ": "
                                  << (launcher_state.walk_fault ? launcher_state.walk_fault : "")
                                  << std::strerror(launcher_state.walk_error);
    if (reached) {
        struct stat status {};
        ASSERT_EQ(::stat((scratch_ / c.at).c_str(), &status), 0);
        EXPECT_EQ(found.status.st_ino, status.st_ino) << "the walk opened another directory";
        EXPECT_EQ(status.st_mode & 07777, c.make ? 0700u : status.st_mode & 07777);
        ::close(found.fd);
        return;
    }
    EXPECT_EQ(std::string(launcher_state.walk_fault_path), scratch_.path().string() + "/" + c.at);
    EXPECT_STREQ(launcher_state.walk_fault, c.fault);
    EXPECT_EQ(launcher_state.walk_error, c.error);
}

const WalkCase WALK_CASES[] = {
    {"own_directories", [](const fs::path& s) { directory(s / "a/b"); }, "a/b", false, true, "a/b"},
    {"missing_ones_made_private", [](const fs::path&) {}, "a/b", true, true, "a/b"},
    {"dots_and_repeated_slashes_passed_by", [](const fs::path& s) { directory(s / "a/b"); }, "./a//./b/", false,
     true, "a/b"},
    // Others may add entries to a sticky directory, never rename or remove
    // one of the user's: the walk goes on to judge the next.
    {"sticky_directory_writable_by_all", [](const fs::path& s) {
         directory(s / "a", 01777);
         directory(s / "a/b");
     },
     "a/b", false, true, "a/b"},
    {"missing_without_make", [](const fs::path&) {}, "a/b", false, false, "a", nullptr, ENOENT},
    {"a_link_on_the_way",
     [](const fs::path& s) {
         directory(s / "real/b");
         fs::create_directory_symlink(s / "real", s / "a");
     },
     "a/b", false, false, "a", "is a symbolic link"},
    {"a_link_is_not_made_through",
     [](const fs::path& s) {
         directory(s / "real");
         fs::create_directory_symlink(s / "real", s / "a");
     },
     "a/b", true, false, "a", "is a symbolic link"},
    {"group_writable", [](const fs::path& s) {
         directory(s / "a/b");
         directory(s / "a", 0770);
     }, "a/b", false,
     false, "a", "is writable by other users"},
    {"writable_by_others_not_sticky", [](const fs::path& s) {
         directory(s / "a/b");
         directory(s / "a", 0777);
     },
     "a/b", false, false, "a", "is writable by other users"},
    {"a_file_on_the_way", [](const fs::path& s) { zirven_test::write_file(s / "a", "x"); }, "a/b", true, false, "a",
     "is not a directory"},
    {"dot_dot", [](const fs::path& s) { directory(s / "a/b"); }, "a/../a/b", false, false, "a/..", "is '..'"},
    {"another_users",
     [](const fs::path& s) {
         directory(s / "a/b");
         ASSERT_EQ(::chown((s / "a").c_str(), 65534, 65534), 0);
     },
     "a/b", false, false, "a", "belongs to another user", 0, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, OwnedWalk, testing::ValuesIn(WALK_CASES), CaseLabel());

TEST_F(Walk, ARelativeOrOverlongPathIsRefusedWithNothingOpen)
{
    Component found;
    EXPECT_FALSE(open_walked_directory("tmp", 3, false, found));
    const std::string overlong = "/" + std::string(4095, 'a');
    EXPECT_FALSE(open_walked_directory(overlong.c_str(), overlong.size(), false, found));
    EXPECT_EQ(found.fd, -1);
}

// Below a kept directory only the user's own pass: a sticky directory that
// others may write in is refused there, and passes above it.
TEST_F(Walk, TheKeptDirectoryAndBelowMustBeTheUsersAloneSticky)
{
    directory(scratch_ / "shared", 01777);
    const int fd = ::open((scratch_ / "shared").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    EXPECT_EQ(judge_component(fd, Owners::user_or_root, status), Found::directory);
    EXPECT_EQ(judge_component(fd, Owners::user, status), Found::refused);
    EXPECT_STREQ(launcher_state.walk_fault, "is writable by other users");
    ::close(fd);
}

struct NamesCase {
    const char* label;
    std::string path;  // after the leading '/'
    std::vector<std::string> names;  // "" for a component too long to be a name
    size_t length = std::string::npos;  // of path, read up to there
};

class NextName : public testing::TestWithParam<NamesCase> {};

TEST_P(NextName, SplitsAsTheKernelDoes)
{
    const NamesCase& c = GetParam();
    const char* cursor = c.path.c_str();
    const char* const end = cursor + std::min(c.length, c.path.size());
    std::vector<std::string> names;
    char name[NAME_SIZE];
    while (const char* start = next_name(&cursor, end, name)) {
        names.emplace_back(name);
        // The cursor stops at the component's end: what a walk names in its
        // line is the path up to there.
        const std::string component(start, static_cast<size_t>(cursor - start));
        if (name[0] != '\0')
            EXPECT_EQ(component, name);
        else
            EXPECT_GE(component.size(), NAME_SIZE);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(cursor, end);
}

const std::string LONGEST(NAME_SIZE - 1, 'n');
const NamesCase NAMES_CASES[] = {
    {"empty", "", {}},
    {"plain", "a/b", {"a", "b"}},
    {"trailing_slash", "a/b/", {"a", "b"}},
    {"repeated_slashes_and_dots", "a//./b/.", {"a", "b"}},
    {"only_dots_and_slashes", ".//./", {}},
    // Kept for the walk to refuse, never resolved here.
    {"dot_dot_kept", "a/../b", {"a", "..", "b"}},
    {"three_dots_a_name", ".../.x", {"...", ".x"}},
    // Only the first bytes of a path, as a walk to its parent reads it.
    {"read_up_to_length", "a/bc/d", {"a", "b"}, 3},
    {"longest_name", LONGEST + "/x", {LONGEST, "x"}},
    {"longer_than_a_name", LONGEST + "n/x", {"", "x"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, NextName, testing::ValuesIn(NAMES_CASES), CaseLabel());

} // namespace
