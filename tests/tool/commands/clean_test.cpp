// zirven clean: the extraction directories of dead launchers go, those in
// use stay, symbolic links are never followed and a dry run removes nothing;
// with --cache, cached copies unused for long enough and staging directories
// of dead launchers go. Against another local user: nothing but the
// launcher's own directories goes, wherever clean is pointed, and a
// directory that someone else can change is refused.
#include "support/directory_roots.hpp"
#include "support/probe_test.hpp"
#include "support/tool_fixtures.hpp"
#include "support/users.hpp"

#include "zirven/commands/clean_command.hpp"
#include "zirven/format.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

// The pid of a process that has ended and been reaped.
pid_t gone_pid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    EXPECT_GT(child, 0);
    EXPECT_TRUE(wait_for_exit(child).has_value());
    return child;
}

// The mark that a launcher makes in every cached copy from its first write.
void mark_as_copy(const fs::path& copy)
{
    write_file(copy / zirven::CACHED_COPY_MARK, "", 0600);
}

// A process that runs until the test ends, started in directory (or where
// this one is) and ready once it is there. (The ready descriptor is reached
// through /proc: dash redirects only descriptors up to 9.)
class Sleeper {
public:
    explicit Sleeper(const fs::path& directory = {})
        : process_(command({"/bin/sh", "-c",
                            (directory.empty() ? std::string() : "cd \"$0\" || exit 1; ") +
                                "echo ready > \"/proc/self/fd/$PROBE_READY_FD\"; exec sleep 300",
                            directory.string()}))
    {
        if (!process_.wait_ready(20s)) {
            const RunResult ended = process_.finish(20s);
            ADD_FAILURE() << "the sleeper never got ready: " << ended.err;
        }
    }
    pid_t pid() const { return process_.pid(); }

private:
    Process process_;
};

std::string run_name(pid_t pid)
{
    return "onefile_" + std::to_string(pid) + "_012345_Ab-_9zZ0aQ_";
}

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
        fs::create_directories(runs);
        write_file(outside / "precious", "keep");
    }

    RunResult zirven(std::vector<std::string> arguments) const
    {
        return run_zirven(arguments, runs, {{"XDG_CACHE_HOME", cache.string()}});
    }

    bool outside_intact() const { return read_file(outside / "precious") == "keep"; }

    ScratchDir scratch;
    fs::path runs = scratch / "runs";
    fs::path cache = scratch / "cache";
    fs::path outside = scratch / "outside";
};

TEST_F(Clean, RemovesDeadRunsOnlyAndNeverFollowsALink)
{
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
    Sleeper inside(runs / dead_in_use / "work");

    const std::vector<std::string> all = list_dir(runs);
    RunResult dry = zirven({"clean", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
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
    // Named as --cache names copies: "<output name>-<16 hex digits>".
    const char* const RECENT = "recent-0000000000000001";
    const char* const OLD = "old-0000000000000002";
    const char* const OLD_IN_USE = "old-in-use-0000000000000003";
    const char* const OLD_LINK = "old-link-0000000000000004";
    const fs::path copies = cache / "zirven";
    const std::string staging_dead = "app-0123456789abcdef.staging-" + std::to_string(gone_pid()) + "-Ab-_9zZ0aQ1";
    const std::string staging_live = "app-0123456789abcdef.staging-" + std::to_string(getpid()) + "-Ab-_9zZ0aQ2";
    for (const char* name : {RECENT, OLD, OLD_IN_USE})
        write_file(copies / name / "bin/start", "#!/bin/sh\n", 0755);
    fs::create_directories(copies / staging_dead / "bin");
    fs::create_directories(copies / staging_live);
    for (const std::string& name : {std::string(RECENT), std::string(OLD), std::string(OLD_IN_USE), staging_dead, staging_live})
        mark_as_copy(copies / name);
    fs::create_directory_symlink(outside, copies / OLD_LINK);
    Sleeper inside(copies / OLD_IN_USE / "bin");
    for (const char* name : {OLD, OLD_IN_USE})
        set_age(copies / name, std::chrono::hours(24 * 10));

    RunResult aged = zirven({"clean", "--cache", "--unused-days", "3"});
    EXPECT_EQ(aged.status, 0) << aged.err;
    EXPECT_EQ(aged.out, "removed " + (copies / "app-0123456789abcdef.staging-").string() + staging_dead.substr(29) +
                            "\nremoved " + (copies / OLD).string() +
                            "\n2 removed, 2 in use and kept, 1 used within 3 days and kept\n");
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{staging_live, OLD_IN_USE, OLD_LINK, RECENT}));

    RunResult dry = zirven({"clean", "--cache", "--all", "--dry-run"});
    EXPECT_EQ(dry.out, "would remove " + (copies / RECENT).string() + "\n1 to remove, 2 in use and kept\n");
    RunResult all = zirven({"clean", "--cache", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{staging_live, OLD_IN_USE, OLD_LINK}));
    EXPECT_TRUE(outside_intact());
}

// A packed file packed again leaves a copy per digest: by default clean
// takes the older copies of each name that nothing uses, and keeps the
// newest for the next start and any copy in use.
TEST_F(Clean, CacheKeepsTheNewestCopyOfEachNameAndThoseInUse)
{
    const fs::path copies = cache / "zirven";
    const char* const OLDEST = "app-0000000000000001";
    const char* const OLDER_IN_USE = "app-0000000000000002";
    const char* const NEWEST = "app-0000000000000003";
    const char* const ALONE = "other-app-0000000000000004";
    for (const char* name : {OLDEST, OLDER_IN_USE, NEWEST, ALONE}) {
        write_file(copies / name / "bin/start", "#!/bin/sh\n", 0755);
        mark_as_copy(copies / name);
    }
    set_age(copies / OLDEST, std::chrono::hours(3));
    set_age(copies / OLDER_IN_USE, std::chrono::hours(2));
    set_age(copies / ALONE, std::chrono::hours(24 * 100));
    Sleeper inside(copies / OLDER_IN_USE / "bin");

    RunResult cleaned = zirven({"clean", "--cache"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + (copies / OLDEST).string() +
                               "\n1 removed, 1 in use and kept, 2 newest of their name kept\n");
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{OLDER_IN_USE, NEWEST, ALONE}));
}

// The name alone makes no copy: a directory of the user's own named like one
// stays unless it carries the launcher's mark, a regular file.
TEST_F(Clean, CacheTakesOnlyDirectoriesThatCarryTheLaunchersMark)
{
    const fs::path copies = cache / "zirven";
    for (const char* name : {"photos-0123456789abcdef", "marked-0123456789abcdef", "mark-is-a-directory-0000000000000001",
                             "mark-is-a-link-0000000000000002"})
        write_file(copies / name / "keep", "mine");
    mark_as_copy(copies / "marked-0123456789abcdef");
    fs::create_directory(copies / "mark-is-a-directory-0000000000000001" / zirven::CACHED_COPY_MARK);
    fs::create_symlink(outside / "precious", copies / "mark-is-a-link-0000000000000002" / zirven::CACHED_COPY_MARK);

    RunResult cleaned = zirven({"clean", "--cache", "--all"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + (copies / "marked-0123456789abcdef").string() + "\n1 removed, 0 in use and kept\n");
    EXPECT_EQ(list_dir(copies), (std::vector<std::string>{"mark-is-a-directory-0000000000000001",
                                                          "mark-is-a-link-0000000000000002", "photos-0123456789abcdef"}));
    EXPECT_TRUE(outside_intact());
}

// A bundle's per-run directories lie in the user's own directory below the
// temporary one: clean looks there too, and keeps that directory.
TEST_F(Clean, PerRunAlsoCleansTheUsersBundleDirectory)
{
    const fs::path own = runs / ("zirven-" + std::to_string(geteuid()));
    const std::string dead = run_name(gone_pid());
    write_file(own / dead / "lib/ld.so", "x", 0755);
    ASSERT_EQ(chmod(own.c_str(), 0700), 0);

    RunResult cleaned = zirven({"clean", runs.string()});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + (own / dead).string() + "\n1 removed, 0 in use and kept\n");
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(fs::is_empty(own));
}

// The bundle directory's name is known to every user: whatever stands there
// that clean cannot trust (a link, say, to a directory of the victim's) is
// skipped with one line naming it and why, and the rest is cleaned.
TEST_F(Clean, AnUntrustedBundleDirectoryIsSkippedInOneLine)
{
    const fs::path own = runs / ("zirven-" + std::to_string(geteuid()));
    const fs::path target = outside / "runs-elsewhere";
    const std::string kept = run_name(gone_pid());
    write_file(target / kept / "file", "x");
    fs::create_directory_symlink(target, own);
    const std::string dead = run_name(gone_pid());
    write_file(runs / dead / "file", "x");

    RunResult cleaned = zirven({"clean", runs.string()});
    EXPECT_EQ(cleaned.status, 1);
    EXPECT_EQ(cleaned.err, "zirven: error: not cleaning '" + own.string() + "': '" + own.string() +
                               "' is a symbolic link\n");
    EXPECT_EQ(cleaned.out, "removed " + (runs / dead).string() + "\n1 removed, 0 in use and kept, 1 could not be removed\n");
    EXPECT_TRUE(fs::exists(target / kept / "file"));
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
    fs::permissions(runs, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "zirven: error: cannot remove '" + (runs / stuck).string() + "': Permission denied\n");
    EXPECT_EQ(result.out, "0 removed, 0 in use and kept, 1 could not be removed\n");
}

// Named as the launcher names them, and as the tool must not take for them.
std::string with_pid(std::string name, pid_t pid)
{
    if (const std::size_t at = name.find("{dead}"); at != std::string::npos)
        name.replace(at, 6, std::to_string(pid));
    return name;
}

struct NamesCase {
    const char* label;
    bool cache;
    std::vector<std::string> kept;    // "{dead}" stands for a pid that is gone
    std::vector<std::string> removed; // sorted
};

class CleanNames : public testing::TestWithParam<NamesCase> {};

// Pointed at a directory of other things (a home, "/"), clean takes only
// directories of the launcher's forms, however close the others come.
TEST_P(CleanNames, OnlyTheLaunchersDirectoriesGo)
{
    ScratchDir scratch;
    const fs::path directory = scratch / "dir";
    const pid_t dead = gone_pid();
    std::vector<std::string> kept;
    for (const std::string& name : GetParam().kept)
        kept.push_back(with_pid(name, dead));
    std::string out;
    for (const std::string& name : GetParam().removed)
        out += "removed " + (directory / with_pid(name, dead)).string() + "\n";
    const std::vector<std::string>* const all[] = {&kept, &GetParam().removed};
    for (const std::vector<std::string>* names : all)
        for (const std::string& name : *names) {
            write_file(directory / with_pid(name, dead) / "file", "x");
            if (GetParam().cache)
                mark_as_copy(directory / with_pid(name, dead));
        }
    std::sort(kept.begin(), kept.end());

    std::vector<std::string> arguments{"clean", directory.string()};
    if (GetParam().cache)
        arguments.insert(arguments.begin() + 1, {"--cache", "--all"});
    RunResult cleaned = run_zirven(arguments, scratch.path());
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, out + std::to_string(GetParam().removed.size()) + " removed, 0 in use and kept\n");
    EXPECT_EQ(list_dir(directory), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Clean, CleanNames,
    testing::Values(
        NamesCase{"PerRunAmongLookalikes",
                  false,
                  {".ssh", "bin", "home", "onefile_", "onefile__012345_Ab-_9zZ0aQ_", "onefile_x{dead}_012345_Ab-_9zZ0aQ_",
                   "Onefile_{dead}_012345_Ab-_9zZ0aQ_", "onefile_{dead}_01234_Ab-_9zZ0aQ_",
                   "onefile_{dead}_0123456_Ab-_9zZ0aQ_", "onefile_{dead}_012345_Ab-_9zZ0aQ",
                   "onefile_{dead}_012345_Ab-_9zZ0aQ_x", "onefile_{dead}_012345_Ab+_9zZ0aQ_",
                   "onefile_{dead}_012345_Ab-_9zZ0aQ_.old", "onefile_99999999_012345_Ab-_9zZ0aQ_",
                   "app-0123456789abcdef", "app-0123456789abcdef.staging-{dead}-Ab-_9zZ0aQ_"},
                  {"onefile_{dead}_012345_Ab-_9zZ0aQ_", "onefile_{dead}_999999_zzzzzzzzzzz"}},
        NamesCase{"CachedAmongLookalikes",
                  true,
                  {".cache", ".ssh", "Documents", "app", "-0123456789abcdef", "app-0123456789ABCDEF",
                   "app-0123456789abcde", "app-0123456789abcdefa", "app_0123456789abcdef", "app-0123456789abcdeg",
                   "app-0123456789abcdef.staging-{dead}-Ab-_9zZ0aQ", "app-0123456789abcdef.staging-{dead}-Ab-_9zZ0aQ_x",
                   "app-0123456789abcdef.staging--Ab-_9zZ0aQ_", "app-0123456789abcdef.stage-{dead}-Ab-_9zZ0aQ_",
                   "app.staging-{dead}-Ab-_9zZ0aQ_", "onefile_{dead}_012345_Ab-_9zZ0aQ_"},
                  {"app-0123456789abcdef", "app-0123456789abcdef.staging-{dead}-Ab-_9zZ0aQ_",
                   "my.app-v2-fedcba9876543210"}}),
    CaseLabel());

// What directory holds, every path below it (links not followed), sorted.
std::vector<std::string> tree_of(const fs::path& directory)
{
    std::vector<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory))
        paths.push_back(fs::relative(entry.path(), directory).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Makes directory with mode (umask aside) and, when given, owner.
fs::path make_dir(const fs::path& directory, mode_t mode, const std::optional<TestUser>& owner = std::nullopt)
{
    fs::create_directories(directory);
    EXPECT_EQ(chmod(directory.c_str(), mode), 0) << directory;
    if (owner) {
        EXPECT_EQ(lchown(directory.c_str(), owner->uid, owner->gid), 0) << directory;
    }
    return directory;
}

fs::path make_link(const fs::path& link, const fs::path& target, const TestUser& owner)
{
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(lchown(link.c_str(), owner.uid, owner.gid), 0) << link;
    return link;
}

// Root plays the victim, whose directories must survive whatever the second
// local user (the attacker) puts in its way; the scratch directory is open
// to that user.
class CleanAgainstAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        other = test_user("zirven-other", why);
        if (!other)
            GTEST_SKIP() << why;
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        dead = gone_pid();
        // A home with directories named like cached copies, and a cache
        // with a copy and a dead first run's staging directory.
        for (const char* file : {".ssh/id", "Documents/letter", "app-0123456789abcdef/bin/start"})
            write_file(victim / "home" / file, "mine");
        for (const std::string& copy : {std::string("app-0123456789abcdef"),
                                        "app-0123456789abcdef.staging-" + std::to_string(dead) + "-Ab-_9zZ0aQ_"}) {
            write_file(victim / "copies" / copy / "bin/start", "mine", 0755);
            mark_as_copy(victim / "copies" / copy);
        }
        before = tree_of(victim);
    }

    std::optional<TestUser> other;
    ScratchDir scratch;
    fs::path victim = scratch / "victim";
    pid_t dead = 0;
    std::vector<std::string> before;
};

// A refused root: the arguments of clean, the environment, and the line.
struct Scene {
    std::vector<std::string> arguments;
    EnvOverrides env;
    fs::path root;
    fs::path culprit; // the directory on the way that is refused
    std::string why;
};

std::string owned_by(const TestUser& user)
{
    return "belongs to another user (uid " + std::to_string(user.uid) + ")";
}

struct RefusedCase {
    const char* label;
    Scene (*set)(const fs::path& base, const fs::path& victim, const TestUser& other);
};

class CleanRefused : public CleanAgainstAnotherUser, public testing::WithParamInterface<RefusedCase> {};

TEST_P(CleanRefused, InOneLineAndNothingGoes)
{
    const Scene scene = GetParam().set(scratch.path(), victim, *other);
    std::vector<std::string> arguments{"clean"};
    arguments.insert(arguments.end(), scene.arguments.begin(), scene.arguments.end());
    RunResult refused = run_zirven(arguments, scratch.path(), scene.env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zirven: error: not cleaning '" + scene.root.string() + "': '" + scene.culprit.string() +
                               "' " + scene.why + "\n");
    EXPECT_EQ(tree_of(victim), before);
}

INSTANTIATE_TEST_SUITE_P(
    Clean, CleanRefused,
    testing::Values(
        // XDG_CACHE_HOME made (mode 0777) by the attacker, its zirven a link
        // to the victim's home or the victim's own copies.
        RefusedCase{"CacheHomeOfAnotherUserLinkedToAHome",
                    [](const fs::path& base, const fs::path& victim, const TestUser& other) {
                        const fs::path home = make_dir(base / "vcache", 0777, other);
                        make_link(home / "zirven", victim / "home", other);
                        return Scene{{"--cache"}, {{"XDG_CACHE_HOME", home.string()}}, home / "zirven", home,
                                     owned_by(other)};
                    }},
        RefusedCase{"CacheHomeOfAnotherUserLinkedToTheCopies",
                    [](const fs::path& base, const fs::path& victim, const TestUser& other) {
                        const fs::path home = make_dir(base / "vcache", 0777, other);
                        make_link(home / "zirven", victim / "copies", other);
                        return Scene{{"--cache"}, {{"XDG_CACHE_HOME", home.string()}}, home / "zirven", home,
                                     owned_by(other)};
                    }},
        RefusedCase{"LinkAtTheCacheRootInAStickyDirectory",
                    [](const fs::path& base, const fs::path& victim, const TestUser& other) {
                        const fs::path shared = make_dir(base / "shared", 01777);
                        const fs::path link = make_link(shared / "zirven", victim / "copies", other);
                        return Scene{{"--cache"}, {{"XDG_CACHE_HOME", shared.string()}}, link, link,
                                     "is a symbolic link"};
                    }},
        RefusedCase{"GivenRootIsALink",
                    [](const fs::path& base, const fs::path& victim, const TestUser& other) {
                        const fs::path link = make_link(base / "hop", victim / "home", other);
                        return Scene{{"--cache", link.string()}, {}, link, link, "is a symbolic link"};
                    }},
        RefusedCase{"LinkAmongTheComponents",
                    [](const fs::path& base, const fs::path& victim, const TestUser& other) {
                        const fs::path link = make_link(base / "hop", victim, other);
                        return Scene{{(link / "home").string()}, {}, link / "home", link, "is a symbolic link"};
                    }},
        RefusedCase{"RootOfAnotherUser",
                    [](const fs::path& base, const fs::path&, const TestUser& other) {
                        const fs::path theirs = make_dir(base / "theirs", 0755, other);
                        return Scene{{theirs.string()}, {}, theirs, theirs, owned_by(other)};
                    }},
        RefusedCase{"AncestorOfAnotherUser",
                    [](const fs::path& base, const fs::path&, const TestUser& other) {
                        const fs::path theirs = make_dir(base / "theirs", 0755, other);
                        const fs::path runs = make_dir(theirs / "runs", 0700);
                        return Scene{{runs.string()}, {}, runs, theirs, owned_by(other)};
                    }},
        RefusedCase{"GroupWritableRoot",
                    [](const fs::path& base, const fs::path&, const TestUser&) {
                        const fs::path open = make_dir(base / "open", 0775);
                        return Scene{{"--cache", open.string()}, {}, open, open,
                                     "is writable by other users (mode 0775)"};
                    }},
        RefusedCase{"WorldWritableRoot",
                    [](const fs::path& base, const fs::path&, const TestUser&) {
                        const fs::path open = make_dir(base / "open", 0777);
                        return Scene{{open.string()}, {}, open, open, "is writable by other users (mode 0777)"};
                    }},
        RefusedCase{"WorldWritableAncestor",
                    [](const fs::path& base, const fs::path&, const TestUser&) {
                        const fs::path open = make_dir(base / "open", 0777);
                        const fs::path cache = make_dir(open / "zirven", 0700);
                        return Scene{{"--cache"}, {{"XDG_CACHE_HOME", open.string()}}, cache, open,
                                     "is writable by other users (mode 0777)"};
                    }}),
    CaseLabel());

struct LockedCase {
    const char* label;
    bool cache;
    const char* name; // "{dead}" stands for a pid that is gone
};

class CleanLocked : public CleanAgainstAnotherUser, public testing::WithParamInterface<LockedCase> {};

// A program may take its own permissions away: its owner's dead tree goes
// all the same, run by that owner (root needs no permissions to remove).
TEST_P(CleanLocked, DeadTreeWithoutPermissionsGoes)
{
    const fs::path mine = make_dir(scratch / "mine", 0700, other);
    const fs::path dead_tree = mine / with_pid(GetParam().name, dead);
    write_file(dead_tree / "bin/start", "#!/bin/sh\n", 0555);
    if (GetParam().cache)
        mark_as_copy(dead_tree);
    write_file(dead_tree / "locked/inner/file", "x", 0);
    write_file(dead_tree / "write-only/file", "x", 0400);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dead_tree))
        ASSERT_EQ(lchown(entry.path().c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(lchown(dead_tree.c_str(), other->uid, other->gid), 0);
    for (const auto& [relative, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"bin", 0500}, {"locked/inner", 0}, {"locked", 0}, {"write-only", 0300}, {"", 0}})
        ASSERT_EQ(chmod((dead_tree / relative).c_str(), mode), 0) << relative;

    Launch clean = command({ZIRVEN_TOOL, "clean", mine.string()});
    if (GetParam().cache)
        clean.argv.insert(clean.argv.begin() + 2, {"--cache", "--all"});
    clean.as_user = other;
    RunResult cleaned = run(clean);
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.err, "");
    EXPECT_EQ(cleaned.out, "removed " + dead_tree.string() + "\n1 removed, 0 in use and kept\n");
    EXPECT_EQ(list_dir(mine), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Clean, CleanLocked,
                         testing::Values(LockedCase{"PerRunDirectory", false, "onefile_{dead}_012345_Ab-_9zZ0aQ_"},
                                         LockedCase{"CachedCopy", true, "app-0123456789abcdef"},
                                         LockedCase{"StagingDirectory", true,
                                                    "app-0123456789abcdef.staging-{dead}-Ab-_9zZ0aQ_"}),
                         CaseLabel());

// A process of user that makes, in directory, own (a directory of its own)
// and link (a symbolic link to target), and then swaps the two with
// RENAME_EXCHANGE over and over, until it is stopped. It is ready once one
// swap went through.
class Swapper {
public:
    Swapper(const TestUser& user, const fs::path& directory, const std::string& own, const std::string& link,
            const fs::path& target)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int at = become(user) ? open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (at < 0 || mkdirat(at, own.c_str(), 0755) != 0 || symlinkat(target.c_str(), at, link.c_str()) != 0 ||
                renameat2(at, own.c_str(), at, link.c_str(), RENAME_EXCHANGE) != 0 ||
                write(ready[1], "ready\n", 6) != 6)
                _exit(2);
            for (;;)
                renameat2(at, own.c_str(), at, link.c_str(), RENAME_EXCHANGE);
        }
        close(ready[1]);
        ready_ = ready[0];
        if (pid_ < 0)
            ADD_FAILURE() << "fork: " << strerror(errno);
    }
    ~Swapper()
    {
        stop();
        if (ready_ >= 0)
            close(ready_);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool wait_ready(std::chrono::milliseconds limit)
    {
        pollfd readable{ready_, POLLIN, 0};
        char line[8];
        return pid_ > 0 && poll(&readable, 1, static_cast<int>(limit.count())) == 1 && read(ready_, line, 6) == 6;
    }

    // Ends it with SIGTERM; its wait status, or nothing when the deadline
    // passed (it is then killed).
    std::optional<int> stop()
    {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, SIGTERM);
        const std::optional<int> status = wait_for_exit(pid_, 20s);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

struct RaceCase {
    const char* label;
    bool sticky;      // the place of the swaps: a sticky directory of root's, or one of the attacker's (mode 0777)
    bool cache_home;  // the victim's XDG_CACHE_HOME is that place; else the victim cleans it with --cache
    const char* own;  // the names swapped
    const char* link;
};

class CleanRace : public CleanAgainstAnotherUser, public testing::WithParamInterface<RaceCase> {};

// The attacker swaps a directory of its own with a link to the victim's home
// while the victim cleans: whatever the moment, nothing of the victim's goes.
TEST_P(CleanRace, ExchangedLinksAreNeverFollowed)
{
    const RaceCase& race = GetParam();
    const fs::path place = race.sticky ? make_dir(scratch / "place", 01777) : make_dir(scratch / "place", 0777, other);
    // The victim's own dead first run, where the victim cleans the place itself.
    const fs::path staging = place / ("app-1111111111111111.staging-" + std::to_string(dead) + "-Ab-_9zZ0aQ_");
    if (!race.cache_home) {
        write_file(staging / "bin/start", "mine", 0755);
        mark_as_copy(staging);
    }
    Swapper swapper(*other, place, race.own, race.link, victim / "home");
    ASSERT_TRUE(swapper.wait_ready(20s)) << "the attacker never got ready";

    const std::vector<std::string> arguments =
        race.cache_home ? std::vector<std::string>{"clean", "--cache"}
                        : std::vector<std::string>{"clean", "--cache", place.string()};
    const EnvOverrides env{{"XDG_CACHE_HOME", (race.cache_home ? place : scratch / "unused").string()}};
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        RunResult cleaned = run_zirven(arguments, scratch.path(), env);
        if (cleaned.status == 1 && cleaned.err.starts_with("zirven: error: not cleaning '" + (place / "zirven").string()) &&
            std::count(cleaned.err.begin(), cleaned.err.end(), '\n') == 1)
            ++refused;
        else
            EXPECT_TRUE(cleaned.status == 0 && cleaned.err.empty() && !race.cache_home)
                << "run " << i << ": status " << cleaned.status << "\n" << cleaned.out << cleaned.err;
    }
    const std::optional<int> ended = swapper.stop();
    EXPECT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << "the attacker failed or outlived its stop";
    EXPECT_EQ(refused, race.cache_home ? 100 : 0);
    EXPECT_EQ(tree_of(victim), before);
    EXPECT_FALSE(exists_no_follow(staging));
}

INSTANTIATE_TEST_SUITE_P(
    Clean, CleanRace,
    testing::Values(RaceCase{"CacheRootInAStickyDirectory", true, true, "zirven", "swap"},
                    RaceCase{"CacheRootInAnotherUsersDirectory", false, true, "zirven", "swap"},
                    RaceCase{"CopiesInAStickyRoot", true, false, "app-fedcba9876543210", "app-0123456789abcdef"}),
    CaseLabel());

class CleanRoots : public testing::TestWithParam<zirven_test::DirectoryRootsCase> {
protected:
    EnvGuard env_{{"TMPDIR", "HOME", "XDG_CACHE_HOME"}};
};

// Where the launcher makes its directories, by its expansion of {TEMP} and
// {CACHE_DIR} (held to the same table in the launcher's tests): set but
// empty, TMPDIR and HOME stand for the root.
TEST_P(CleanRoots, AreWhereTheLauncherPutsItsDirectories)
{
    const zirven_test::DirectoryRootsCase& c = GetParam();
    set_env("TMPDIR", c.tmpdir);
    set_env("HOME", c.home);
    set_env("XDG_CACHE_HOME", c.xdg_cache_home);
    EXPECT_EQ((zirven::per_run_root() / "d").string(), c.per_run);
    EXPECT_EQ(zirven::cache_root().string(), zirven_test::with_password_home(c.cache));
}

INSTANTIATE_TEST_SUITE_P(Clean, CleanRoots, testing::ValuesIn(zirven_test::DIRECTORY_ROOTS_CASES), CaseLabel());

// Packed launchers run with an empty TMPDIR or HOME, which puts their
// directories right below "/": clean, with the same environment, finds them
// there. Only root may write there.
class CleanBelowTheRoot : public ProbeTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can make directories below /";
    }
    void TearDown() override
    {
        for (const fs::path& path : made_)
            remove_scratch_tree(path);
    }
    // Removed when the test ends, however it ends.
    void made(const fs::path& path) { made_.push_back(path); }

private:
    std::vector<fs::path> made_;
};

TEST_F(CleanBelowTheRoot, EmptyTmpdirIsTheRoot)
{
    Launch launch = launch_of(pack(probe_app()), "ready,pause");
    launch.env["TMPDIR"] = "";
    Process launcher(launch);
    ASSERT_TRUE(launcher.wait_ready(20s));
    const std::string prefix = "onefile_" + std::to_string(launcher.pid()) + "_";
    std::vector<std::string> names = list_dir("/");
    std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
    for (const std::string& name : names)
        made("/" + name);
    ASSERT_EQ(names.size(), 1u);
    const fs::path left = "/" + names.front();
    // Killed outright, the launcher leaves its directory; its program, ended
    // too, is waited for, so that it holds nothing below the directory.
    pid_t program = 0;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(process.path() / "exe", error);
        if (!error && exe == left / "probe")
            program = static_cast<pid_t>(std::stol(process.path().filename().string()));
    }
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(-launcher.pid(), SIGKILL), 0);
    launcher.finish(20s);
    ASSERT_TRUE(wait_until_ended(program, 20s));

    Launch clean = command({ZIRVEN_TOOL, "clean"});
    clean.env["TMPDIR"] = "";
    RunResult cleaned = run(clean);
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_NE(cleaned.out.find("removed " + left.string() + "\n"), std::string::npos) << cleaned.out;
    EXPECT_FALSE(exists_no_follow(left));
}

TEST_F(CleanBelowTheRoot, EmptyHomePutsTheCacheInTheRoot)
{
    const fs::path cache = "/.cache";
    if (!exists_no_follow(cache))
        made(cache);
    const std::string name = "clean-home-" + std::to_string(getpid());
    Launch launch = launch_of(pack(probe_app(), name, {"--cache"}), "exit:0");
    launch.env["HOME"] = "";
    launch.env["XDG_CACHE_HOME"] = std::nullopt;
    const RunResult first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> copies = list_dir(cache / "zirven");
    std::erase_if(copies, [&](const std::string& copy) { return !copy.starts_with(name + "-"); });
    for (const std::string& copy : copies)
        made(cache / "zirven" / copy);
    ASSERT_EQ(copies.size(), 1u);

    // A cache in the working directory is not the launcher's: it stays.
    const fs::path here = root_ / "here";
    write_file(here / ".cache/zirven" / copies.front() / "probe", "not the launcher's");
    Launch clean = command({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" clean --cache --all", here.string(), ZIRVEN_TOOL});
    clean.env["HOME"] = "";
    clean.env["XDG_CACHE_HOME"] = std::nullopt;
    RunResult cleaned = run(clean);
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_NE(cleaned.out.find("removed " + (cache / "zirven" / copies.front()).string() + "\n"), std::string::npos)
        << cleaned.out;
    EXPECT_FALSE(exists_no_follow(cache / "zirven" / copies.front()));
    EXPECT_EQ(read_file(here / ".cache/zirven" / copies.front() / "probe"), "not the launcher's");
}

} // namespace
} // namespace zirven_test
