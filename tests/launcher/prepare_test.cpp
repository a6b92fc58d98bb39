// The first steps of a launch: the environment that the launcher prepares,
// and the directory that it names from the packed template.
#include "prepare.h"
#include "settings.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/launcher_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::KilledBySignal;
using testing::MatchesRegex;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

const char* const PREPARED_VARIABLES[] = {"ZIRVEN_ONEFILE_START", "ZIRVEN_ONEFILE_TIME_US", "ZIRVEN_ONEFILE_RANDOM",
                                          "ZIRVEN_ONEFILE_PARENT"};

class Prepare : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        zirven_test::set_env("TMPDIR", scratch_.path().string());
        zirven_test::set_env("HOME", (scratch_ / "home").string());
        zirven_test::set_env("XDG_CACHE_HOME", std::nullopt);
        for (const char* name : PREPARED_VARIABLES)
            unsetenv(name);
    }
    void TearDown() override { zirven_test::reset_launcher_state(); }

    zirven_test::EnvGuard env_{{"TMPDIR", "HOME", "XDG_CACHE_HOME", "ZIRVEN_ONEFILE_START", "ZIRVEN_ONEFILE_TIME_US",
                                "ZIRVEN_ONEFILE_RANDOM", "ZIRVEN_ONEFILE_PARENT"}};
    zirven_test::ScratchDir scratch_;
};

// Values inherited from a launcher that started this one are dropped, and
// the parent is this process.
TEST_F(Prepare, InheritedValuesAreDroppedAndTheParentIsThisProcess)
{
    for (const char* name : PREPARED_VARIABLES)
        setenv(name, "from-an-outer-launcher", 1);
    prepare_environment();
    EXPECT_EQ(getenv("ZIRVEN_ONEFILE_START"), nullptr);
    EXPECT_EQ(getenv("ZIRVEN_ONEFILE_TIME_US"), nullptr);
    EXPECT_EQ(getenv("ZIRVEN_ONEFILE_RANDOM"), nullptr);
    EXPECT_STREQ(getenv("ZIRVEN_ONEFILE_PARENT"), std::to_string(getpid()).c_str());
}

// The directory named for a packed template: a per-run one in
// extraction_dir, or a cached one in cached_dir.
struct NamingCase {
    const char* label;
    std::string templ;            // packed; empty: none (the built-in one)
    std::uint8_t flags;
    bool cached;
    std::string expected;         // a regular expression; "@" stands for TMPDIR, "~" for HOME
};

class Naming : public Prepare, public testing::WithParamInterface<NamingCase> {};

TEST_P(Naming, TheTemplateDecidesTheDirectory)
{
    const NamingCase& c = GetParam();
    zirven::LauncherSettings settings;
    settings.extract_template = c.templ;
    settings.flags = c.flags;
    zirven_test::use_settings(settings);
    prepare_environment();
    name_extraction_directory();

    std::string expected;
    for (char ch : c.expected) {
        if (ch == '@')
            expected += scratch_.path().string();
        else if (ch == '~')
            expected += (scratch_ / "home").string();
        else
            expected += ch;
    }
    const LauncherState& s = launcher_state;
    EXPECT_EQ(s.cached_copy, c.cached);
    EXPECT_THAT(std::string(c.cached ? s.cached_dir : s.extraction_dir), MatchesRegex(expected));
    if (c.cached) {
        EXPECT_STREQ(s.extraction_dir, "") << "the cached copy's staging directory is named later";
    }
}

const std::string PID = "[0-9]+", RUN_NAME = "onefile_" + PID + "_[0-9]{6}_[A-Za-z0-9_-]{11}";

const NamingCase NAMING_CASES[] = {
    {"built_in_template", "", 0, false, "@/" + RUN_NAME},
    {"per_run_template", "{TEMP}/mine-{PID}-{RANDOM}", 0, false, "@/mine-" + PID + "-[A-Za-z0-9_-]{11}"},
    {"per_run_token_in_any_case", "{temp}/t-{time}", 0, false, "@/t-[0-9]+_[0-9]+"},
    {"cached_template", "{CACHE_DIR}/zirven/app-0123456789abcdef", 0, true, "~/.cache/zirven/app-0123456789abcdef"},
    {"cached_template_that_cannot_expand_falls_back", "{NO_SUCH_TOKEN}/app", 0, false, "@/" + RUN_NAME},
    {"bundle_runs_below_its_user_directory", "", zirven::SETTINGS_FLAG_LOADER_SLOTS, false,
     "@/zirven-" + std::to_string(geteuid()) + "/" + RUN_NAME},
    {"bundle_with_gconv_only_too", "", zirven::SETTINGS_FLAG_GCONV, false,
     "@/zirven-" + std::to_string(geteuid()) + "/" + RUN_NAME},
};
INSTANTIATE_TEST_SUITE_P(Cases, Naming, testing::ValuesIn(NAMING_CASES), CaseLabel());

// A bundle's per-user directory is made private to the user.
TEST_F(Prepare, ABundlesUserDirectoryIsMadePrivate)
{
    zirven::LauncherSettings settings;
    settings.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS;
    zirven_test::use_settings(settings);
    name_extraction_directory();
    struct stat status {};
    ASSERT_EQ(lstat((scratch_ / ("zirven-" + std::to_string(geteuid()))).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// A per-run directory that a bundle's lists or filled files cannot hold
// ends the run in one line, before anything is made, naming the variable
// to change when the built-in template named it; a plain payload, which
// sets no list, runs from it.
TEST_F(Prepare, APerRunDirectoryThatABundleCannotNameEndsTheRun)
{
    struct Case {
        const char* label;
        const char* temp;                  // below the scratch directory
        const char* templ;                 // empty: the built-in one
        std::vector<std::string> environment;
        std::vector<std::string> filled;
        const char* expected;              // a regular expression of the line; null: runs
    };
    const Case cases[] = {
        {"colon_in_tmpdir", "job-10:00", "", {"ZVRL5LIB={BUNDLE}/usr/share/perl5"}, {},
         "^Error, a bundle does not run from '.*/job-10:00/zirven-[0-9]+/onefile_[^']*': it holds ':', which would "
         "split the lists of directories that the bundle sets; set TMPDIR to a directory without it.\n$"},
        {"control_character_for_xml", "a\x01" "b", "", {}, {"x:etc/fonts/fonts.conf"},
         "^Error, a bundle does not run from '.*/a\\\\x01b/zirven-[0-9]+/onefile_[^']*': it holds a byte that XML "
         "cannot hold .*; set TMPDIR to a directory without it.\n$"},
        {"colon_from_a_packed_template", "t", "{TEMP}/job-10:00-{RANDOM}", {"ZVGIC={BUNDLE}/etc/magic"}, {},
         "^Error, a bundle does not run from '.*/t/job-10:00-[^']*': it holds ':', .*: run it where the template "
         "names another directory.\n$"},
        {"colon_for_a_bundle_that_sets_nothing", "job-10:00", "", {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zirven_test::reset_launcher_state();
        const fs::path temp = scratch_ / c.temp;
        fs::create_directories(temp);
        zirven::LauncherSettings settings;
        settings.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS;
        settings.extract_template = c.templ;
        settings.environment = c.environment;
        settings.filled_entries = c.filled;
        zirven_test::use_settings(settings);
        if (c.expected == nullptr) {
            zirven_test::set_env("TMPDIR", temp.string());
            name_extraction_directory();
            EXPECT_FALSE(fs::is_empty(temp)) << "the per-user directory is made below TMPDIR";
            continue;
        }
        // TMPDIR is set in the statement alone: the death test's copy of
        // this program makes its own scratch directory in the one it gets.
        EXPECT_EXIT(
            {
                zirven_test::set_env("TMPDIR", temp.string());
                zirven_test::keep_only_stderr();
                name_extraction_directory();
            },
            testing::ExitedWithCode(2), MatchesRegex(c.expected));
        EXPECT_TRUE(fs::is_empty(temp)) << "nothing is made";
    }
}

// A TMPDIR of the user's own that others may write is itself at fault, not
// the per-user directory below it that the bundle would make: the line
// names it and the rule it fails.
TEST_F(Prepare, ABundlesRefusalNamesTheDirectoryAtFault)
{
    const fs::path temp = scratch_ / "shared-by-the-group";
    fs::create_directories(temp);
    ASSERT_EQ(chmod(temp.c_str(), 0770), 0);
    zirven::LauncherSettings settings;
    settings.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS;
    zirven_test::use_settings(settings);
    EXPECT_EXIT(
        {
            zirven_test::set_env("TMPDIR", temp.string());
            zirven_test::keep_only_stderr();
            name_extraction_directory();
        },
        testing::ExitedWithCode(2),
        // The death test's copy of this program has a scratch directory of
        // its own.
        MatchesRegex("^Error, a bundle does not unpack below '[^']*/shared-by-the-group/zirven-[0-9]+': "
                     "'[^']*/shared-by-the-group' is writable by other users; set TMPDIR to a directory of your "
                     "own.\n$"));
    EXPECT_TRUE(fs::is_empty(temp));
}

// A per-run template that does not expand cannot name any directory: the
// run aborts, naming the template.
TEST_F(Prepare, APerRunTemplateThatDoesNotExpandAborts)
{
    zirven::LauncherSettings settings;
    settings.extract_template = "{TEMP}/{PID}/{NO_SUCH_TOKEN}";
    zirven_test::use_settings(settings);
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            name_extraction_directory();
        },
        KilledBySignal(SIGABRT), "^Error, couldn't runtime expand [a-z]+ '\\{TEMP\\}/\\{PID\\}/\\{NO_SUCH_TOKEN\\}'.\n$");
}

} // namespace
