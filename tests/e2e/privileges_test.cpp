// A packed file between two local users, where the danger is not the cached
// copy but the file itself or the name of a removed directory: a launcher
// someone made set-user-ID or set-group-ID, and a bundle whose processes keep
// naming their per-run directory after the launcher has removed it.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/users.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

fs::path own(const fs::path& path, const TestUser* owner, mode_t mode)
{
    return own_directory(path, owner, mode);
}

class TwoUsers : public VictimAndAttacker {
protected:
    RunResult run_as(const TestUser& user, const std::vector<std::string>& argv) const
    {
        Launch launch = command(argv);
        launch.as_user = user;
        return run(launch, LAUNCH_DEADLINE);
    }
};

// --- Elevated privileges ------------------------------------------------------------

struct ElevatedCase {
    const char* label;
    mode_t bits;
};

class ElevatedStart : public TwoUsers, public testing::WithParamInterface<ElevatedCase> {};

// The file is root's and carries the bit; the victim starts it with a TMPDIR
// of its own. Before anything is read or made, the launcher ends with one
// line and status 2: a TMPDIR, HOME or cache directory chosen by the caller
// never meets the owner's rights.
TEST_P(ElevatedStart, EndsAtOnceWithOneLineAndNothingMade)
{
    struct statvfs file_system;
    ASSERT_EQ(statvfs(root_.path().c_str(), &file_system), 0);
    if ((file_system.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << root_.path() << " is mounted nosuid: the kernel grants no privileges there";
    for (const char* mode : {"per-run", "cached"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> options = {"--level", "1"};
        if (std::string(mode) == "cached")
            options.push_back("--cache");
        fs::path packed = pack(probe_app(), std::string("packed-") + mode, options);
        ASSERT_EQ(chmod(packed.c_str(), 0755 | GetParam().bits), 0);
        Launch launch = launch_of(packed, "self,exit:6");
        launch.env["XDG_CACHE_HOME"] = tmp_.string();
        launch.as_user = victim_;
        RunResult r = run(launch, LAUNCH_DEADLINE);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error, refusing to run with privileges that the caller lacks (set-user-ID, set-group-ID or "
                         "file capabilities): a packed file must be run as the user it acts for.\n");
        EXPECT_TRUE(tmp_is_empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, ElevatedStart,
                         testing::Values(ElevatedCase{"SetUserId", S_ISUID}, ElevatedCase{"SetGroupId", S_ISGID}),
                         CaseLabel());

// --- A bundle's per-run directory -----------------------------------------------------

class BundleRunDirectory : public TwoUsers {
protected:
    void SetUp() override
    {
        TwoUsers::SetUp();
        if (IsSkipped())
            return;
        shared_ = own(root_ / "shared", nullptr, 01777); // as /tmp
        bundle_ = pack(probe_app(), "bundle", {"--bundle", "--per-run", "--level", "1"});
        user_dir_ = shared_ / ("zirven-" + std::to_string(victim_.uid));
    }

    RunResult run_bundle() const
    {
        Launch launch = launch_of(bundle_, "self,exit:6", shared_);
        launch.as_user = victim_;
        return run(launch, LAUNCH_DEADLINE);
    }

    fs::path shared_;
    fs::path bundle_;
    fs::path user_dir_;
};

// The bundle unpacks below the victim's own directory in the shared one and
// removes its run's directory; the name of that directory, which a leftover
// worker of the bundle would still use (its loader slot, gconv modules,
// $ORIGIN), cannot be made again by the attacker.
TEST_F(BundleRunDirectory, UnpacksBelowTheUsersOwnDirectoryWhoseNamesNobodyElseCanMake)
{
    RunResult r = run_bundle();
    ASSERT_EQ(r.status, 6) << r.err;
    const fs::path exe = line_value(r.out, "exe");
    const fs::path run_dir = exe.parent_path();
    EXPECT_EQ(run_dir.parent_path(), user_dir_) << r.out;
    struct stat status;
    ASSERT_EQ(lstat(user_dir_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, victim_.uid);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(user_dir_)) << "the run's directory stayed";

    RunResult remade = run_as(attacker_, {"/bin/mkdir", "-p", (run_dir / "lib").string()});
    EXPECT_NE(remade.status, 0) << "the attacker made the removed directory's name again";
    EXPECT_FALSE(fs::exists(run_dir));
}

struct PlantedCase {
    const char* label;
    std::function<void(const fs::path& user_dir, const TestUser& victim, const TestUser& attacker)> plant;
    const char* why;  // what the line says of the per-user directory
};

class BundleRunDirectoryPlanted : public BundleRunDirectory, public testing::WithParamInterface<PlantedCase> {};

// Whatever stands under the victim's per-user name and fails the rule, the
// bundle refuses in one line, status 2, that names it and the rule it
// fails, and neither runs nor writes anything.
TEST_P(BundleRunDirectoryPlanted, RefusesInOneLine)
{
    GetParam().plant(user_dir_, victim_, attacker_);
    const std::vector<std::string> before = list_dir(user_dir_);
    RunResult r = run_bundle();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(line_value(r.out, "exe"), "<missing exe>");
    EXPECT_NE(r.err.find("'" + user_dir_.string() + "' " + GetParam().why), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(list_dir(user_dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleRunDirectoryPlanted,
    testing::Values(PlantedCase{"OwnedByTheAttacker",
                                [](const fs::path& dir, const TestUser&, const TestUser& attacker) {
                                    own(dir, &attacker, 0777);
                                },
                                "belongs to another user"},
                    PlantedCase{"TheVictimsButOpenToAll",
                                [](const fs::path& dir, const TestUser& victim, const TestUser&) {
                                    own(dir, &victim, 0777);
                                },
                                "is writable by other users"},
                    PlantedCase{"ALinkToTheAttackersDirectory",
                                [](const fs::path& dir, const TestUser&, const TestUser& attacker) {
                                    const fs::path target = own(dir.parent_path() / "elsewhere", &attacker, 0777);
                                    fs::create_directory_symlink(target, dir);
                                    ASSERT_EQ(lchown(dir.c_str(), attacker.uid, attacker.gid), 0);
                                },
                                "is a symbolic link"},
                    PlantedCase{"AFileOfTheAttackers",
                                [](const fs::path& dir, const TestUser&, const TestUser& attacker) {
                                    write_file(dir, "", 0644);
                                    ASSERT_EQ(chown(dir.c_str(), attacker.uid, attacker.gid), 0);
                                },
                                "belongs to another user"}),
    CaseLabel());

} // namespace
} // namespace zirven_test
