// The cached mode between two local users: a victim who runs a cached
// launcher, and an attacker who owns or can reach something on the way to
// the copy. The launcher execs a copy only when nobody but the victim (or
// root) can change any component from "/" to its program; elsewhere it runs
// the program from a per-run directory, and the attacker's program never
// runs as the victim.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/users.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

bool starts_with(const std::string& text, const fs::path& prefix)
{
    return text.rfind(prefix.string() + "/", 0) == 0;
}

fs::path own(const fs::path& path, const TestUser* owner, mode_t mode)
{
    return own_directory(path, owner, mode);
}

class CachedOwnership : public VictimAndAttacker {
protected:
    void SetUp() override
    {
        VictimAndAttacker::SetUp();
        if (IsSkipped())
            return;
        packed_ = pack(probe_app(), "packed", {"--cache", "--level", "1"});
    }

    Launch as_victim(const fs::path& cache, const std::string& probe) const
    {
        Launch launch = launch_of(packed_, probe);
        launch.env["XDG_CACHE_HOME"] = cache.string();
        launch.as_user = victim_;
        return launch;
    }

    RunResult run_victim(const fs::path& cache, const std::string& probe = "self,exit:6") const
    {
        return run(as_victim(cache, probe), LAUNCH_DEADLINE);
    }

    // A first run in a cache root of the victim's own: the copy it leaves.
    fs::path victims_copy(const fs::path& cache)
    {
        own(cache, &victim_, 0700);
        RunResult first = run_victim(cache);
        EXPECT_EQ(first.status, 6) << first.err;
        std::vector<std::string> names = list_dir(cache / "zirven");
        EXPECT_EQ(names.size(), 1u);
        fs::path copy = names.empty() ? fs::path() : cache / "zirven" / names.front();
        EXPECT_TRUE(starts_with(line_value(first.out, "exe"), copy)) << first.out;
        return copy;
    }

    // An attacker's tree holding a copy under copy_name whose program, run
    // by anyone, leaves a marker that this test can see.
    fs::path attackers_tree(const std::string& copy_name)
    {
        const fs::path tree = own(root_ / "attacker", &attacker_, 0755);
        own(tree / "zirven", &attacker_, 0755);
        own(tree / "zirven" / copy_name, &attacker_, 0755);
        own(marker_.parent_path(), nullptr, 0777);
        const fs::path program = tree / "zirven" / copy_name / "probe";
        write_file(program, "#!/bin/sh\nid -u >> " + marker_.string() + "\n", 0755);
        EXPECT_EQ(chown(program.c_str(), attacker_.uid, attacker_.gid), 0);
        return tree;
    }

    // The attacker swapping a and b in a loop while the victim starts the
    // launcher RUNS times with cache as its cache root. Returns the
    // attacker's report; every run must succeed, and run from below
    // expected_dir, and the attacker's program never run.
    std::string race(const fs::path& a, const fs::path& b, const fs::path& cache, const fs::path& expected_dir)
    {
        constexpr int RUNS = 200;
        const fs::path looper = root_ / "exchange_loop";
        fs::copy_file(ZIRVEN_EXCHANGE_LOOP, looper, fs::copy_options::overwrite_existing);
        fs::permissions(looper, fs::perms(0755));
        Launch loop = command({looper.string(), a.string(), b.string()});
        loop.as_user = attacker_;
        Process attacker(loop);
        EXPECT_TRUE(attacker.wait_ready(LAUNCH_DEADLINE)) << "the attacker's loop never started";
        int strays = 0;
        std::string first_stray;
        for (int i = 0; i < RUNS; ++i) {
            RunResult r = run_victim(cache);
            if (r.status != 6 || !starts_with(line_value(r.out, "exe"), expected_dir)) {
                if (strays++ == 0)
                    first_stray = "run " + std::to_string(i) + ": status " + std::to_string(r.status) + "\n" +
                                  r.out + r.err;
            }
        }
        kill(attacker.pid(), SIGTERM);
        RunResult stopped = attacker.finish(LAUNCH_DEADLINE);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(strays, 0) << "of " << RUNS << " runs; the first:\n" << first_stray;
        EXPECT_FALSE(fs::exists(marker_)) << "the attacker's program ran as the victim: " << read_file(marker_);
        return stopped.out;
    }

    fs::path packed_;
    const fs::path marker_ = root_ / "marks" / "attacker-ran";
};

// What the test arranges before the victim's runs: the cache root that they
// use. With after_copy, the victim has made a good copy in root/vcache first,
// and damage(copy) then changes it.
struct ForeignCase {
    const char* label;
    std::function<fs::path(const fs::path& root, const TestUser& victim, const TestUser& attacker)> cache_root;
    std::function<void(const fs::path& copy, const TestUser& attacker)> damage;
};

class CachedForeign : public CachedOwnership, public testing::WithParamInterface<ForeignCase> {};

// Every run, the first and the later ones, falls back to a per-run directory
// under the victim's TMPDIR; nothing is made in, or run from, the place that
// another user can change.
TEST_P(CachedForeign, FallsBackToAPerRunDirectoryOnEveryRun)
{
    const ForeignCase& c = GetParam();
    fs::path cache;
    std::vector<std::string> before;
    if (c.damage) {
        cache = root_ / "vcache";
        fs::path copy = victims_copy(cache);
        ASSERT_FALSE(copy.empty());
        c.damage(copy, attacker_);
        before = list_dir(copy);
    } else {
        cache = c.cache_root(root_.path(), victim_, attacker_);
    }
    std::vector<std::string> zirven_before = list_dir(cache / "zirven");
    for (const char* run_name : {"first", "later"}) {
        SCOPED_TRACE(run_name);
        RunResult r = run_victim(cache);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(starts_with(line_value(r.out, "exe"), tmp_)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(tmp_is_empty());
    }
    EXPECT_EQ(list_dir(cache / "zirven"), zirven_before) << "a copy was made in a place another user can change";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachedForeign,
    testing::Values(
        ForeignCase{"AttackerOwnsTheCacheRootOpenToAll",
                    [](const fs::path& root, const TestUser&, const TestUser& attacker) {
                        return own(root / "att", &attacker, 0777);
                    },
                    {}},
        ForeignCase{"AttackerOwnsTheCacheRootAboveTheVictimsDirectory",
                    [](const fs::path& root, const TestUser& victim, const TestUser& attacker) {
                        fs::path cache = own(root / "att", &attacker, 0755);
                        own(cache / "zirven", &victim, 0700);
                        return cache;
                    },
                    {}},
        ForeignCase{"LinkAmongTheCacheRootsComponents",
                    [](const fs::path& root, const TestUser& victim, const TestUser&) {
                        own(root / "real" / "cache", &victim, 0700);
                        own(root / "real", &victim, 0700);
                        fs::create_directory_symlink(root / "real", root / "via");
                        return root / "via" / "cache";
                    },
                    {}},
        ForeignCase{"AncestorWritableByOthers",
                    [](const fs::path& root, const TestUser& victim, const TestUser&) {
                        own(root / "open", nullptr, 0777);
                        return own(root / "open" / "cache", &victim, 0700);
                    },
                    {}},
        ForeignCase{"CopyDirectoryOpenToAll", {},
                    [](const fs::path& copy, const TestUser&) { fs::permissions(copy, fs::perms::all); }},
        ForeignCase{"CopysProgramWritableByGroup", {},
                    [](const fs::path& copy, const TestUser&) {
                        fs::permissions(copy / "probe", fs::perms::group_write, fs::perm_options::add);
                    }},
        ForeignCase{"CopysParentOpenToAll", {},
                    [](const fs::path& copy, const TestUser&) {
                        fs::permissions(copy.parent_path(), fs::perms::all);
                    }},
        ForeignCase{"CopyDirectoryOwnedByAnotherUser", {},
                    [](const fs::path& copy, const TestUser& attacker) {
                        ASSERT_EQ(chown(copy.c_str(), attacker.uid, attacker.gid), 0);
                    }},
        ForeignCase{"CopysParentOwnedByAnotherUser", {},
                    [](const fs::path& copy, const TestUser& attacker) {
                        ASSERT_EQ(chown(copy.parent_path().c_str(), attacker.uid, attacker.gid), 0);
                    }}),
    CaseLabel());

// The attack as reported: the attacker owns the cache root that the victim
// uses and swaps the victim's zirven directory with a link to a tree of its
// own, holding a copy of the same name, in a loop. The victim never runs the
// attacker's program: it falls back on every run.
TEST_F(CachedOwnership, AnExchangeLoopInAnAttackersCacheRootNeverRunsTheAttackersProgram)
{
    const fs::path cache = root_ / "vcache";
    const fs::path copy = victims_copy(cache); // made while the root was the victim's
    ASSERT_FALSE(copy.empty());
    own(cache, &attacker_, 0777); // now the attacker's, the victim's zirven directory inside
    const fs::path tree = attackers_tree(copy.filename().string());
    fs::create_directory_symlink(tree / "zirven", cache / "swap");
    ASSERT_EQ(lchown((cache / "swap").c_str(), attacker_.uid, attacker_.gid), 0);

    std::string report = race(cache / "zirven", cache / "swap", cache, tmp_);
    EXPECT_NE(line_value(report, "exchanged"), "0") << "the attacker never swapped: " << report;
}

// The victim's cache root lies in a sticky directory that everyone may
// write, as /tmp: the attacker may add its own entries there but can swap
// none of the victim's, so every run execs the victim's copy.
TEST_F(CachedOwnership, InASharedStickyDirectoryNothingOfTheVictimsCanBeSwapped)
{
    const fs::path shared = own(root_ / "shared", nullptr, 01777);
    const fs::path cache = shared / "vcache";
    const fs::path copy = victims_copy(cache);
    ASSERT_FALSE(copy.empty());
    const fs::path tree = attackers_tree(copy.filename().string());
    fs::create_directory_symlink(tree, shared / "swap");
    ASSERT_EQ(lchown((shared / "swap").c_str(), attacker_.uid, attacker_.gid), 0);

    std::string report = race(cache, shared / "swap", cache, copy);
    EXPECT_EQ(line_value(report, "exchanged"), "0") << report;
}

// The attacker mounts a FUSE file system (bindfs) that shows the victim as
// the owner of every file, over a tree holding a copy under the victim's
// copy name, and the victim's cache root lies in it. Every ownership check
// would pass; the file system type fails the walk, and the victim's program
// runs from a per-run directory.
TEST_F(CachedOwnership, AFuseMountShowingTheVictimAsOwnerIsNeverTrusted)
{
    if (access("/usr/bin/bindfs", X_OK) != 0)
        GTEST_SKIP() << "bindfs is not installed (make test installs it)";
    const fs::path copy = victims_copy(root_ / "vcache");
    ASSERT_FALSE(copy.empty());
    const fs::path tree = attackers_tree(copy.filename().string());
    const fs::path mount_point = own(root_ / "mounted", &attacker_, 0755);
    RunResult mounted = run(command({"/usr/bin/bindfs", "--force-user=" + std::to_string(victim_.uid),
                                     "--force-group=" + std::to_string(victim_.gid), "--perms=go-w", "-o",
                                     "allow_other", tree.string(), mount_point.string()}),
                            LAUNCH_DEADLINE);
    if (mounted.status != 0)
        GTEST_SKIP() << "bindfs cannot mount here: " << mounted.err;
    struct Unmount {
        fs::path point;
        ~Unmount() { run(command({"/bin/umount", point.string()}), LAUNCH_DEADLINE); }
    } unmount{mount_point};
    struct stat shown;
    ASSERT_EQ(stat((mount_point / "zirven" / copy.filename() / "probe").c_str(), &shown), 0);
    ASSERT_EQ(shown.st_uid, victim_.uid) << "the mount does not show the victim as owner";

    for (const char* run_name : {"first", "later"}) {
        SCOPED_TRACE(run_name);
        RunResult r = run_victim(mount_point);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(starts_with(line_value(r.out, "exe"), tmp_)) << r.out;
        EXPECT_TRUE(tmp_is_empty());
    }
    EXPECT_FALSE(fs::exists(marker_)) << "the attacker's program ran as the victim: " << read_file(marker_);
}

} // namespace
} // namespace zirven_test
