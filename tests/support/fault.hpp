// What the fault cases share: the probe fixture without core files, and
// running a command inside a private mount namespace with a file system
// mounted for it alone.
#pragma once

#include "support/probe_test.hpp"
#include "support/process.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zirven_test {

// The deadline of every wait for a launcher: far beyond any launch here.
inline constexpr std::chrono::seconds LAUNCH_DEADLINE{60};

class FaultTest : public ProbeTest {
protected:
    // A SIGQUIT may end a launcher or a probe before its handlers are in
    // place: no core files from that.
    void SetUp() override;
};

// A victim who runs launchers and an attacker who shares the machine, both
// made with useradd (the case is skipped where that cannot be done). The
// scratch root is open to both; the launchers' TMPDIR is the victim's own.
class VictimAndAttacker : public FaultTest {
protected:
    void SetUp() override;

    TestUser victim_;
    TestUser attacker_;
};

// path made (if missing) with owner (nullptr: root) and mode, whatever the umask.
fs::path own_directory(const fs::path& path, const TestUser* owner, mode_t mode);

// Runs launch inside a private mount namespace (unshare -m) in which a tmpfs
// with mount_options is mounted on mount_point first, optionally also
// bind-mounted read-only on bind_point. Afterwards, still inside, every path
// below mount_point is listed on standard output as "left: <path> <size>"
// (size -1 for a directory).
// The launch's program and arguments are run as they are, with its
// environment; the status is the launch's.
RunResult run_in_private_mount(const Launch& launch, const fs::path& mount_point, const std::string& mount_options,
                               const std::optional<fs::path>& read_only_bind = {});

// Why a private mount namespace with a tmpfs cannot be had here, or nothing
// when it can.
std::optional<std::string> private_mounts_unavailable(const fs::path& scratch);

// The "left: " lines of run_in_private_mount's output: path (relative to the
// mount point) and size, -1 for a directory.
std::vector<std::pair<std::string, long long>> left_on_disk(const std::string& out);

} // namespace zirven_test
