// The path redirection library that bundles carry, alone: preloaded into a
// probe from a bundle made by hand, it leads the paths of its table into
// that bundle and leaves every other path, and the machine's programs,
// alone.
#include "support/cases.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include "zirven/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

constexpr const char* CARRIED = "/opt/zirven-redirect-test";
constexpr const char* ABSENT = "/opt/zirven-redirect-absent";

class Redirection : public testing::Test {
protected:
    void SetUp() override
    {
        if (fs::exists(CARRIED) || fs::exists(ABSENT))
            GTEST_SKIP() << CARRIED << " or " << ABSENT << " exists on this machine";
        bundle_ = scratch_ / "bundle";
        fs::create_directories(bundle_ / "lib");
        fs::copy_file(ZIRVEN_REDIRECT_LIBRARY, bundle_ / zirven::REDIRECT_LIBRARY_ENTRY);
        // A carried tree, a file of the machine's that the bundle shadows,
        // and two shells' places: one the machine has, one it lacks.
        write_file(bundle_ / zirven::REDIRECT_TABLE_ENTRY,
                   std::string(CARRIED) + "\n/etc/passwd\n?/etc/group\n?" + ABSENT + "\n");
        write_file(bundle_ / "opt/zirven-redirect-test/data.txt", "the bundle's data\n");
        write_file(bundle_ / "opt/zirven-redirect-test/sub/more.txt", "more\n");
        write_file(bundle_ / "opt/zirven-redirect-test/tool", "#!/bin/sh\necho \"the bundle's tool\"\n");
        fs::permissions(bundle_ / "opt/zirven-redirect-test/tool", fs::perms::owner_all);
        write_file(bundle_ / "etc/passwd", "the bundle's passwd\n");
        write_file(bundle_ / "etc/group", "the bundle's group\n");
        write_file(bundle_ / "opt/zirven-redirect-absent", "the bundle's fallback\n");
    }

    RunResult probe(const std::vector<std::string>& arguments, const std::string& preload = {})
    {
        Launch launch = command({ZIRVEN_REDIRECT_PROBE});
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.env["LD_PRELOAD"] = preload.empty() ? (bundle_ / zirven::REDIRECT_LIBRARY_ENTRY).string() : preload;
        return run(launch);
    }

    ScratchDir scratch_;
    fs::path bundle_;
};

struct PathCase {
    const char* label;
    std::vector<std::string> arguments;  // "{B}" stands for the bundle's directory
    std::string expected;                // "{B}" too
};

std::string filled(std::string text, const std::string& bundle)
{
    for (std::size_t at = text.find("{B}"); at != std::string::npos; at = text.find("{B}", at + bundle.size()))
        text.replace(at, 3, bundle);
    return text;
}

const PathCase PATH_CASES[] = {
    {"carried_file", {"read", "/opt/zirven-redirect-test/data.txt"}, "the bundle's data\n"},
    {"carried_directory", {"kind", "/opt/zirven-redirect-test", "list", "/opt/zirven-redirect-test"},
     "directory\ndata.txt sub tool\n"},
    {"made_plain_first", {"read", "//opt/./zirven-redirect-test/sub/../data.txt"}, "the bundle's data\n"},
    {"a_name_that_only_begins_alike", {"read", "/opt/zirven-redirect-test-not/data.txt"}, "ENOENT\n"},
    {"what_the_bundle_lacks_is_not_taken_from_the_machine", {"read", "/opt/zirven-redirect-test/missing"},
     "ENOENT\n"},
    {"shadows_the_machine", {"read", "/etc/passwd"}, "the bundle's passwd\n"},
    {"fallback_where_the_machine_has_it", {"read", "/etc/group", "read", "/opt/zirven-redirect-absent"},
     "root:x:0:\nthe bundle's fallback\n"},
    {"paths_inside_the_bundle_stay", {"read", "{B}/opt/zirven-redirect-test/sub/more.txt"}, "more\n"},
    {"relative_after_a_redirected_chdir", {"cd", "/opt/zirven-redirect-test/sub", "read", "more.txt"}, "more\n"},
    {"too_long_for_the_bundle", {"read", "/opt/zirven-redirect-test/" + std::string(4000, 'x')}, "ENAMETOOLONG\n"},
    {"programs", {"exec", "/opt/zirven-redirect-test/tool"}, "the bundle's tool\n"},
};

class RedirectedPaths : public Redirection, public testing::WithParamInterface<PathCase> {};

TEST_P(RedirectedPaths, LeadIntoTheBundle)
{
    const PathCase& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments)
        arguments.push_back(filled(argument, bundle_.string()));
    const RunResult r = probe(arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = filled(c.expected, bundle_.string());
    if (c.label == std::string("fallback_where_the_machine_has_it")) {
        // The machine's own first line of /etc/group, whatever it holds.
        const std::string group = read_file("/etc/group");
        expected = group.substr(0, group.find('\n') + 1) + "the bundle's fallback\n";
    }
    EXPECT_EQ(r.out, expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, RedirectedPaths, testing::ValuesIn(PATH_CASES), CaseLabel());

// A program searched for along PATH is found in a carried directory, and a
// machine program started with such a PATH finds the bundle's copy of it
// there (a shell that runs git's helpers), while the rest of PATH stays.
TEST_F(Redirection, SearchesAndHandsOnPathIntoTheBundle)
{
    Launch launch = command({ZIRVEN_REDIRECT_PROBE, "execvp", "tool"});
    launch.env["LD_PRELOAD"] = (bundle_ / zirven::REDIRECT_LIBRARY_ENTRY).string();
    launch.env["PATH"] = "/usr/bin:/opt/zirven-redirect-test:/bin";
    RunResult r = run(launch);
    EXPECT_EQ(r.out, "the bundle's tool\n") << r.err;

    r = probe({"env", "/opt/zirven-redirect-test:/usr/bin:/bin"});
    EXPECT_EQ(r.out, "PATH=" + bundle_.string() + "/opt/zirven-redirect-test:/usr/bin:/bin\n") << r.err;
    r = probe({"env", "/usr/bin:/bin"});
    EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\n") << r.err;
}

// A bundle directory with ':' in it is never written into PATH, where it
// would split the list into a directory that anyone may make.
TEST_F(Redirection, NeverSplitsPathWithTheBundlesDirectory)
{
    const fs::path split = scratch_ / "job-10:00";
    fs::rename(bundle_, split);
    const RunResult r = probe({"env", "/opt/zirven-redirect-test:/usr/bin"},
                              (split / zirven::REDIRECT_LIBRARY_ENTRY).string());
    EXPECT_EQ(r.out, "PATH=/opt/zirven-redirect-test:/usr/bin\n") << r.err;
}

// A damaged table is said in one line, and nothing is redirected.
TEST_F(Redirection, SaysWhenItsTableIsDamaged)
{
    write_file(bundle_ / zirven::REDIRECT_TABLE_ENTRY, std::string(CARRIED));  // no '\n' at its end
    const RunResult r = probe({"read", "/opt/zirven-redirect-test/data.txt"});
    EXPECT_EQ(r.out, "ENOENT\n");
    EXPECT_NE(r.err.find("table of carried paths is damaged"), std::string::npos) << r.err;
}

} // namespace
} // namespace zirven_test
