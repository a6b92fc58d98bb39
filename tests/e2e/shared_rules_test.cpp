// The rules that the launcher and the zirven tool must apply alike, each
// defined once in the format header: checked on what each program does,
// side by side.
#include "support/fault.hpp"
#include "support/probe_test.hpp"

#include "zirven/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace zirven_test {
namespace {

class SharedRules : public ProbeTest {};

// What the probe's "tree" prints, for a directory that extract wrote.
std::string tree_of(const fs::path& root)
{
    std::string out;
    auto line = [&](const fs::path& path, const std::string& shown) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0)
            return;
        if (S_ISLNK(status.st_mode)) {
            out += "link " + shown + " -> " + fs::read_symlink(path).string() + "\n";
            return;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        out += std::string(S_ISDIR(status.st_mode) ? "dir " : "file ") + mode + " " + shown + "\n";
    };
    line(root, ".");
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths)
        line(path, path.lexically_relative(root).string());
    return out;
}

// The executable-mode rule: the launcher's files and extract's have the same
// modes, whatever the umask.
TEST_F(SharedRules, ExecutableEntriesGetTheSameModeFromTheLauncherAndFromExtract)
{
    const fs::path packed = pack(probe_app({{"data.txt", "data"}, {"sub/deep/x.txt", "x"}}));
    for (mode_t mask : {022, 027, 077, 002}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Launch launch = launch_of(packed, "tree");
        launch.umask = mask;
        RunResult launched = run(launch, LAUNCH_DEADLINE);
        ASSERT_EQ(launched.status, 0) << launched.err;

        const fs::path extracted = root_ / ("extracted-" + std::to_string(mask));
        Launch extract = command({ZIRVEN_TOOL, "extract", packed.string(), extracted.string()});
        extract.umask = mask;
        RunResult done = run(extract, LAUNCH_DEADLINE);
        ASSERT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(tree_of(extracted), launched.out);
    }
}

// The per-run directory's name: what a launcher killed with SIGKILL leaves
// is a directory that zirven clean recognises as its own.
TEST_F(SharedRules, AKilledLaunchersDirectoryIsOneThatCleanRemoves)
{
    const fs::path packed = pack(probe_app());
    Process launcher(launch_of(packed, "ready,pause"));
    ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
    ::kill(-launcher.pid(), SIGKILL);
    RunResult killed = launcher.finish(LAUNCH_DEADLINE);
    ASSERT_FALSE(killed.timed_out);
    const std::vector<std::string> left = list_dir(tmp_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().rfind(zirven::RUN_DIRECTORY_PREFIX, 0), 0u) << left.front();

    RunResult cleaned = run_zirven({"clean", tmp_.string()}, tmp_);
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + (tmp_ / left.front()).string() + "\n1 removed, 0 in use and kept\n");
    EXPECT_TRUE(tmp_is_empty());
}

// The settings section: the launcher's assembly reserves what the tool fills
// in, in the template and in a packed file.
TEST_F(SharedRules, TheSettingsSectionHasTheSizeThatTheToolFillsIn)
{
    const fs::path packed = pack(probe_app(), "packed", {"--cache"});
    for (const fs::path& file : {fs::path(ZIRVEN_LAUNCHER_TEMPLATE), packed}) {
        SCOPED_TRACE(file.string());
        const std::optional<Section> settings = elf_section(file, zirven::SETTINGS_SECTION_NAME);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->bytes.size(), zirven::SETTINGS_SIZE);
    }
}

} // namespace
} // namespace zirven_test
