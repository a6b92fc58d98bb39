// The names of launchers' directories as zirven clean recognises them: a
// per-run directory's, a cached copy's, a first run's staging directory's,
// and the staging name that the tool makes by the launcher's rule.
#include "zirven/format.h"
#include "zirven/archive/launcher_names.hpp"

#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>

namespace {

using zirven_test::CaseLabel;
using zirven_test::PrintTo;

struct NameCase {
    const char* label;
    std::string name;
    std::optional<pid_t> per_run;   // per_run_pid
    bool cached_copy;               // is_cached_copy_name
    std::optional<pid_t> staging;   // staging_pid
};

class LauncherNames : public testing::TestWithParam<NameCase> {};

TEST_P(LauncherNames, AreRecognisedByTheirForm)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(zirven::per_run_pid(c.name), c.per_run);
    EXPECT_EQ(zirven::is_cached_copy_name(c.name), c.cached_copy);
    EXPECT_EQ(zirven::staging_pid(c.name), c.staging);
}

const NameCase NAME_CASES[] = {
    {"per_run", "onefile_4242_012345_AbCdEfGh-_9", 4242, false, std::nullopt},
    {"per_run_with_a_character_outside_base64url", "onefile_4242_012345_AbCdEfGh+_9", std::nullopt, false,
     std::nullopt},
    {"per_run_with_five_time_digits", "onefile_4242_01234_AbCdEfGh-_9", std::nullopt, false, std::nullopt},
    {"per_run_without_a_pid", "onefile__012345_AbCdEfGh-_9", std::nullopt, false, std::nullopt},
    {"per_run_with_pid_zero", "onefile_0_012345_AbCdEfGh-_9", std::nullopt, false, std::nullopt},
    {"per_run_with_a_pid_past_every_pid_max", "onefile_99999999_012345_AbCdEfGh-_9", std::nullopt, false,
     std::nullopt},
    {"cached_copy", "app-0123456789abcdef", std::nullopt, true, std::nullopt},
    {"cached_copy_with_upper_case_digits", "app-0123456789ABCDEF", std::nullopt, false, std::nullopt},
    {"cached_copy_without_a_name", "-0123456789abcdef", std::nullopt, false, std::nullopt},
    {"staging", "app-0123456789abcdef.staging-77-AbCdEfGh-_9", std::nullopt, false, 77},
    {"staging_of_no_copy", "app.staging-77-AbCdEfGh-_9", std::nullopt, false, std::nullopt},
    {"staging_with_a_short_random_part", "app-0123456789abcdef.staging-77-AbCdEfGh-_", std::nullopt, false,
     std::nullopt},
    {"staging_without_a_pid", "app-0123456789abcdef.staging--AbCdEfGh-_9", std::nullopt, false, std::nullopt},
    {"user_directory", "zirven-0", std::nullopt, false, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, LauncherNames, testing::ValuesIn(NAME_CASES), CaseLabel());

// The staging name that the tool makes (for the directory it packs a copy
// in) is one that clean recognises as this process's, made by the format's
// rule, with a fresh random part each time.
TEST(StagingName, IsTheLaunchersFormWithThisProcesssPid)
{
    const std::string copy = "app-0123456789abcdef";
    const std::string first = zirven::staging_name(copy);
    const std::string second = zirven::staging_name(copy);
    EXPECT_EQ(zirven::staging_pid(first), getpid());
    EXPECT_EQ(first.rfind(copy + zirven::STAGING_MARK + std::to_string(getpid()) + "-", 0), 0u) << first;
    EXPECT_EQ(first.size(), copy.size() + sizeof zirven::STAGING_MARK - 1 + std::to_string(getpid()).size() + 1 +
                                 zirven::RANDOM_CHARACTERS);
    EXPECT_NE(first, second);
}

// The format's writer of the suffix, at the widest pid that fits its bound.
TEST(StagingName, TheSuffixFitsItsBound)
{
    char suffix[zirven::STAGING_SUFFIX_MAX + 1];
    const char random[] = "AbCdEfGh-_9";
    for (unsigned pid : {1u, 42u, 2147483647u, 4294967295u}) {
        const std::size_t length = zirven::write_staging_suffix(suffix, pid, random);
        EXPECT_EQ(std::string(suffix), std::string(zirven::STAGING_MARK) + std::to_string(pid) + "-" + random);
        EXPECT_EQ(length, std::string(suffix).size());
        EXPECT_LE(length, zirven::STAGING_SUFFIX_MAX);
    }
}

} // namespace
