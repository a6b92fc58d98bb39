// zirven clean: the extraction directories of dead launchers go, those in
// use stay, symbolic links are never followed and a dry run removes nothing;
// with --cache, cached copies unused for long enough and staging directories
// of dead launchers go.
#include "support/tool_fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zirven_test {
namespace {

// The pid of a process that has ended and been reaped.
pid_t gone_pid()
{
    // The child leaves through _exit so that it runs none of the test program's exit handlers and
    // flushes no output buffered before the fork.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    EXPECT_GT(child, 0);
    // Until it is waited for, an ended child stays a zombie that still holds its pid, so the wait
    // has to come before the pid counts as gone.
    EXPECT_TRUE(wait_for_exit(child).has_value());
    return child;
}

// A process that runs until the test ends, started in directory (or where
// this one is) and ready once it is there. (The ready descriptor is reached
// through /proc: dash redirects only descriptors up to 9.)
class Sleeper {
public:
    // The directory reaches the script as $0, so no character in its path needs quoting. The exec
    // keeps the shell's pid, so pid() names the sleeping process itself.
    explicit Sleeper(const fs::path& directory = {})
        : process_(command({"/bin/sh", "-c",
                            (directory.empty() ? std::string() : "cd \"$0\" || exit 1; ") +
                                "echo ready > \"/proc/self/fd/$PROBE_READY_FD\"; exec sleep 300",
                            directory.string()}))
    {
        // ADD_FAILURE records the failure without returning, since the fatal ASSERT macros cannot
        // be used in a constructor.
        if (!process_.wait_ready(20s)) {
            const RunResult ended = process_.finish(20s);
            ADD_FAILURE() << "the sleeper never got ready: " << ended.err;
        }
    }
    pid_t pid() const { return process_.pid(); }

private:
    Process process_;
};

// Only the pid varies, so two directories in one test need two pids: pid 42 gives
// "onefile_42_012345_Ab-_9zZ0aQ_".
std::string run_name(pid_t pid)
{
    return "onefile_" + std::to_string(pid) + "_012345_Ab-_9zZ0aQ_";
}

// Sets both access and modification time, on a link itself rather than its target. Creating an
// entry in the directory would renew its modification time, so call this after filling it.
void set_age(const fs::path& directory, std::chrono::hours age)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    const timespec then{time(nullptr) - seconds, 0};
    const timespec times[2] = {then, then};
    ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << directory;
}

struct Expected {
    std::string out;
    std::vector<std::string> left;
};

class Clean : public testing::Test {
protected:
    void SetUp() override
    {
        // The cache directory is not made here; tests that need one create it.
        fs::create_directories(runs);
        write_file(outside / "precious", "keep");
    }

    RunResult zirven(std::vector<std::string> arguments) const
    {
        return run_zirven(arguments, runs, {{"XDG_CACHE_HOME", cache.string()}});
    }

    bool outside_intact() const { return read_file(outside / "precious") == "keep"; }

    // Must stay declared before the three paths, which are initialized from it in declaration
    // order.
    ScratchDir scratch;
    fs::path runs = scratch / "runs";
    fs::path cache = scratch / "cache";
    fs::path outside = scratch / "outside";
};

TEST_F(Clean, RemovesDeadRunsOnlyAndNeverFollowsALink)
{
    // Each name gets its own pid, so the cases differ only in what stands there: a plain dead run,
    // a dead one still worked in, a live one and a link.
    const std::string dead = run_name(gone_pid());
    const std::string dead_in_use = run_name(gone_pid());
    Sleeper launcher;
    const std::string live = run_name(launcher.pid());
    const std::string link = run_name(gone_pid());

    // A dead run's files, with links planted to the outside and a directory
    // its program made read-only.
    write_file(runs / dead / "bin/start", "#!/bin/sh\n", 0755);
    fs::create_directory_symlink(outside, runs / dead / "bin/to-outside");
    fs::create_symlink(outside / "precious", runs / dead / "precious");
    // Done after the links are planted, because without write permission on bin an ordinary user
    // can neither add nor remove entries there.
    fs::permissions(runs / dead / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directories(runs / dead_in_use / "work");
    fs::create_directories(runs / live);
    fs::create_directory_symlink(outside, runs / link);
    write_file(runs / "onefile_1_2_3", "not a run's name");
    // Another user's directory is never looked at (only root can make one).
    if (geteuid() == 0) {
        const fs::path foreign = runs / run_name(gone_pid());
        fs::create_directories(foreign);
        ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
    }
    // The directory must exist by now, as the sleeper changes into it. Its launcher is dead, so
    // only this working directory keeps the run.
    Sleeper inside(runs / dead_in_use / "work");

    const std::vector<std::string> all = list_dir(runs);
    RunResult dry = zirven({"clean", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // The two in use are live, by its pid, and dead_in_use, by the sleeper inside. The link, the
    // plain file and the foreign directory enter neither count.
    EXPECT_EQ(dry.out, "would remove " + (runs / dead).string() + "\n1 to remove, 2 in use and kept\n");
    EXPECT_EQ(list_dir(runs), all);

    RunResult cleaned = zirven({"clean", runs.string()});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.err, "");
    EXPECT_EQ(cleaned.out, "removed " + (runs / dead).string() + "\n1 removed, 2 in use and kept\n");
    std::vector<std::string> left = all;
    std::erase(left, dead);
    EXPECT_EQ(list_dir(runs), left);
    EXPECT_TRUE(outside_intact());
    EXPECT_EQ(list_dir(outside), std::vector<std::string>{"precious"});
}

TEST_F(Clean, CacheRemovesCopiesUnusedForLongAndStagingOfDeadLaunchers)
{
    const fs::path copies = cache / "zirven";
    const std::string staging_dead = "app-0123456789abcdef.staging-" + std::to_string(gone_pid()) + "-x1";
    // The test's own pid stands for a launcher that is still running.
    const std::string staging_live = "app-0123456789abcdef.staging-" + std::to_string(getpid()) + "-x2";
    for (const char* name : {"recent-1", "old-2", "old-in-use-3"})
        write_file(copies / name / "bin/start", "#!/bin/sh\n", 0755);
    fs::create_directories(copies / staging_dead / "bin");
    fs::create_directories(copies / staging_live);
    fs::create_directory_symlink(outside, copies / "old-link-4");
    Sleeper inside(copies / "old-in-use-3/bin");
    for (const char* name : {"old-2", "old-in-use-3"})
        set_age(copies / name, std::chrono::hours(24 * 10));

    // Three days are 72 hours: old-2, aged 240 hours, goes, and recent-1, just written, stays.
    RunResult aged = zirven({"clean", "--cache", "--unused-days", "3"});
    EXPECT_EQ(aged.status, 0) << aged.err;
    // The prefix up to the pid is 29 characters (4 + 16 + 9), so substr(29) starts at the pid and
    // the pieces join to the full staging path.
    EXPECT_EQ(aged.out, "removed " + (copies / "app-0123456789abcdef.staging-").string() + staging_dead.substr(29) +
                            "\nremoved " + (copies / "old-2").string() +
                            "\n2 removed, 2 in use and kept, 1 used within 3 days and kept\n");
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{staging_live, "old-in-use-3", "old-link-4", "recent-1"}));

    // Without --unused-days age no longer matters, so recent-1 is now due as well.
    RunResult dry = zirven({"clean", "--cache", "--dry-run"});
    EXPECT_EQ(dry.out, "would remove " + (copies / "recent-1").string() + "\n1 to remove, 2 in use and kept\n");
    RunResult all = zirven({"clean", "--cache"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{staging_live, "old-in-use-3", "old-link-4"}));
    EXPECT_TRUE(outside_intact());
}

TEST_F(Clean, NothingCachedYetIsNothingToDo)
{
    RunResult result = zirven({"clean", "--cache"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0 removed, 0 in use and kept\n");
}

TEST_F(Clean, ReportsAFailedRemovalAndGoesOn)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root removes from a directory without write permission";
    const std::string stuck = run_name(gone_pid());
    write_file(runs / stuck / "file", "x");
    // The run's directory can be emptied but not removed from its parent.
    fs::permissions(runs, fs::perms::owner_read | fs::perms::owner_exec);
    RunResult result = zirven({"clean", runs.string()});
    // Permissions come back before any check, so that the scratch directory can be removed
    // whatever the outcome.
    fs::permissions(runs, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "zirven: error: cannot remove '" + (runs / stuck).string() + "': Permission denied\n");
    EXPECT_EQ(result.out, "0 removed, 0 in use and kept, 1 could not be removed\n");
}

} // namespace
} // namespace zirven_test
