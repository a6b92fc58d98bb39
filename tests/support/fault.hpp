// What the fault cases share: a scratch root with a TMPDIR in it, packing
// application directories around the probe, and running a command inside a
// private mount namespace with a file system mounted for it alone.
#pragma once

#include "support/process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fault {

namespace fs = std::filesystem;

// The deadline of every wait for a launcher: far beyond any launch here.
inline constexpr std::chrono::seconds LAUNCH_DEADLINE{60};

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An application directory: the probe as "probe", the first entry, and
    // the given extra files (name and content).
    fs::path probe_app(const std::vector<std::pair<std::string, std::string>>& files = {});
    // Packs app into a launcher; fails the test when the tool fails.
    fs::path pack(const fs::path& app, const std::string& name = "packed");
    // The launcher started with TMPDIR and PROBE set.
    e2e::Launch launch_of(const fs::path& launcher, const std::string& probe, const fs::path& tmpdir) const;
    // Names in dir (not recursive), sorted.
    static std::vector<std::string> names_in(const fs::path& dir);

    fs::path root_;
    fs::path tmp_; // the launchers' TMPDIR, unless a case says otherwise
};

// Runs launch inside a private mount namespace (unshare -m) in which a tmpfs
// with mount_options is mounted on mount_point first, optionally also
// bind-mounted read-only on bind_point. Afterwards, still inside, every path
// below mount_point is listed on standard output as "left: <path> <size>"
// (size -1 for a directory).
// The launch's program and arguments are run as they are, with its
// environment; the status is the launch's.
e2e::Result run_in_private_mount(const e2e::Launch& launch, const fs::path& mount_point,
                                 const std::string& mount_options, const std::optional<fs::path>& read_only_bind = {});

// Why a private mount namespace with a tmpfs cannot be had here, or nothing
// when it can.
std::optional<std::string> private_mounts_unavailable(const fs::path& scratch);

// The "left: " lines of run_in_private_mount's output: path (relative to the
// mount point) and size, -1 for a directory.
std::vector<std::pair<std::string, long long>> left_on_disk(const std::string& out);

// Incompressible bytes, the same for a given seed.
std::string noise(size_t size, unsigned seed = 1);

} // namespace fault
