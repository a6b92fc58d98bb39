/*
 * Sets up fault cases and runs commands on a tmpfs that lasts for one run. run_in_private_mount
 * wraps a launch in unshare and a shell script that mounts, runs the command and then lists what
 * remains; the listing has to happen there, since the tmpfs goes away with the namespace. It
 * shares standard output with the command, so left_on_disk picks it out by its prefix.
 * private_mounts_unavailable makes a trial run the same way.
 */
#include "support/fault.hpp"

#include <sstream>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zirven_test {

void FaultTest::SetUp()
{
    rlimit no_core{0, 0};
    // Child processes inherit this limit, so the programs that a case starts are covered too.
    setrlimit(RLIMIT_CORE, &no_core);
}

void VictimAndAttacker::SetUp()
{
    FaultTest::SetUp();
    std::string why;
    std::optional<TestUser> victim = test_user("zirven-victim", why);
    if (!victim)
        GTEST_SKIP() << why;
    std::optional<TestUser> attacker = test_user("zirven-attacker", why);
    if (!attacker)
        GTEST_SKIP() << why;
    victim_ = *victim;
    attacker_ = *attacker;
    fs::permissions(root_.path(), fs::perms(0755));
    own_directory(tmp_, &victim_, 0700);
}

fs::path own_directory(const fs::path& path, const TestUser* owner, mode_t mode)
{
    fs::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), owner ? owner->uid : 0, owner ? owner->gid : 0), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
}

namespace {

// $1 mount point, $2 tmpfs options, $3 read-only bind point or "", then the command.
constexpr const char* MOUNT_SCRIPT = R"(
point=$1; options=$2; bind=$3; shift 3
mount -t tmpfs -o "$options" zirven-fault "$point" || exit 97
if [ -n "$bind" ]; then
    mount --bind "$point" "$bind" && mount -o remount,bind,ro "$bind" || exit 97
fi
"$@"
status=$?
find "$point" -mindepth 1 \( -type d -printf 'left: %P -1\n' \) -o -printf 'left: %P %s\n'
exit $status
)";

} // namespace

RunResult run_in_private_mount(const Launch& launch, const fs::path& mount_point,
                                 const std::string& mount_options, const std::optional<fs::path>& read_only_bind)
{
    Launch wrapped = launch;
    wrapped.program = "/usr/bin/unshare";
    // The second "sh" becomes the script's $0, so that mount_point lands in $1.
    wrapped.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", MOUNT_SCRIPT, "sh",
                    mount_point.string(), mount_options, read_only_bind ? read_only_bind->string() : "",
                    launch.program};
    // launch.argv must not be empty: its first element is left out because launch.program, already
    // added, takes that place in the script's "$@".
    wrapped.argv.insert(wrapped.argv.end(), launch.argv.begin() + 1, launch.argv.end());
    return run(wrapped, LAUNCH_DEADLINE);
}

std::optional<std::string> private_mounts_unavailable(const fs::path& scratch)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        return "/usr/bin/unshare is missing (util-linux)";
    fs::path point = scratch / "mount-check";
    fs::create_directories(point);
    Launch check = command({"/usr/bin/true"});
    RunResult r = run_in_private_mount(check, point, "size=64k");
    // The tmpfs was mounted in the other namespace alone, so the directory is empty here and a
    // plain remove is enough.
    fs::remove(point);
    if (r.status != 0)
        return "a private mount namespace with a tmpfs is not allowed here (unshare -m, mount -t tmpfs: status " +
               std::to_string(r.status) + ", " + r.err + ")";
    return std::nullopt;
}

std::vector<std::pair<std::string, long long>> left_on_disk(const std::string& out)
{
    std::vector<std::pair<std::string, long long>> left;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("left: ", 0) != 0)
            continue;
        // Splitting at the last space keeps a path with spaces whole: "left: a b 12" gives "a b"
        // and 12.
        auto space = line.rfind(' ');
        left.emplace_back(line.substr(6, space - 6), std::stoll(line.substr(space + 1)));
    }
    return left;
}

} // namespace zirven_test
