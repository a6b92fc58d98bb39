// The cached mode in process: what the first step makes of what it finds
// under the copy's name (a staging directory, a fallback to a per-run one,
// the copy run in place, the end of a damaged one), and how the second puts
// the staging copy in place. Runs that exec a program are death tests whose
// program checks, from where it runs, what it must see, and reports through
// its exit status.
#include "cached_copy.h"
#include "prepare.h"
#include "settings.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/launcher_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::ExitedWithCode;
using testing::MatchesRegex;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

constexpr std::uint64_t DIGEST = 0x0123456789abcdefULL;
const std::string DIGEST_TEXT = "0123456789abcdef";
const std::string COPY_NAME = "app-" + DIGEST_TEXT;
const std::string RUN_NAME = "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}";

// A program that exits with status 7 when it runs from the final copy and
// no staging directory stands beside it, 3 otherwise.
const std::string CHECKING_PROGRAM = "#!/bin/sh\n"
                                     "here=$(dirname \"$0\")\n"
                                     "[ \"$(basename \"$here\")\" = " + COPY_NAME + " ] || exit 3\n"
                                     "for other in \"$here\".staging-*; do [ -e \"$other\" ] && exit 3; done\n"
                                     "exit 7\n";

class CachedCopy : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        zirven_test::set_env("TMPDIR", scratch_.path().string());
        zirven_test::set_env("HOME", home_.string());
        zirven_test::set_env("XDG_CACHE_HOME", std::nullopt);
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask_);
        zirven_test::reset_launcher_state();
    }

public:
    // Settles the settings of a file packed with --cache, names its copy and
    // takes the first step.
    void first_step(const std::string& main_name = "run")
    {
        zirven::LauncherSettings settings;
        settings.extract_template = "{CACHE_DIR}/zirven/" + COPY_NAME;
        settings.main_name = main_name;
        settings.digest = DIGEST;
        settings.environment = environment_;
        if (!environment_.empty())
            settings.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS;
        zirven_test::use_settings(settings);
        prepare_environment();
        name_extraction_directory();
        exec_cached_copy_or_stage(1, argv_);
    }

    // A copy under the final name: with the mark holding mark (none: no
    // mark) and the program holding program (none: no program).
    void make_copy(const std::optional<std::string>& mark, const std::optional<std::string>& program,
                   mode_t directory_mode = 0755)
    {
        fs::create_directories(copy_);
        if (mark)
            zirven_test::write_file(copy_ / zirven::CACHED_COPY_MARK, *mark, 0600);
        if (program)
            zirven_test::write_file(copy_ / "run", *program, 0755);
        chmod(copy_.c_str(), directory_mode);
    }

    // Writes the program into the staging directory as extraction would.
    void unpack_program(const std::string& content)
    {
        const std::string program = std::string(launcher_state.extraction_dir) + "/run";
        zirven_test::write_file(program, content, 0755);
        strcpy(launcher_state.child_program_path, program.c_str());
    }

    // The settings of a bundle that sets these variables.
    void set_environment(std::vector<std::string> environment) { environment_ = std::move(environment); }
    // Where the copy is expected, when the test moves the home.
    void set_copy(const fs::path& copy) { copy_ = copy; }

    const fs::path& copy() const { return copy_; }
    const fs::path& scratch() const { return scratch_; }

protected:
    zirven_test::EnvGuard env_{{"TMPDIR", "HOME", "XDG_CACHE_HOME", "ZIRVEN_ONEFILE_START", "ZIRVEN_ONEFILE_TIME_US",
                                "ZIRVEN_ONEFILE_RANDOM", "ZIRVEN_ONEFILE_PARENT", "ZIRVEN_ONEFILE_DIRECTORY",
                                "ZIRVEN_ORIGINAL_ARGV0"}};
    zirven_test::ScratchDir scratch_;
    const fs::path home_ = scratch_ / "home";
    fs::path copy_ = home_ / ".cache" / "zirven" / COPY_NAME;
    char launcher_name_[16] = "launcher";
    char* argv_[2] = {launcher_name_, nullptr};
    mode_t old_umask_ = 0;
    std::vector<std::string> environment_;
};

// What the first step finds under the copy's name, and whether it then
// unpacks into a staging directory beside it or falls back to a per-run one.
struct FirstStepCase {
    const char* label;
    std::function<void(CachedCopy&)> arrange;
    bool staged;   // else: fallen back to a per-run directory below TMPDIR
};

class FirstStep : public CachedCopy, public testing::WithParamInterface<FirstStepCase> {};

TEST_P(FirstStep, StagesBesideTheCopyOrFallsBack)
{
    const FirstStepCase& c = GetParam();
    if (c.arrange)
        c.arrange(*this);
    first_step();
    const LauncherState& s = launcher_state;
    if (!c.staged) {
        EXPECT_FALSE(s.cached_copy);
        EXPECT_STREQ(s.cached_dir, "");
        // A bundle's below its per-user directory.
        EXPECT_THAT(std::string(s.extraction_dir),
                    MatchesRegex(scratch_.path().string() + "/(zirven-[0-9]+/)?" + RUN_NAME));
        return;
    }
    EXPECT_TRUE(s.cached_copy);
    EXPECT_EQ(std::string(s.cached_dir), copy_.string());
    EXPECT_THAT(std::string(s.extraction_dir),
                MatchesRegex(copy_.string() + "\\.staging-" + std::to_string(getpid()) + "-[A-Za-z0-9_-]{11}"));
    struct stat status {};
    ASSERT_EQ(lstat(s.extraction_dir, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The mark comes first, with this payload's digest.
    EXPECT_EQ(zirven_test::read_file(std::string(s.extraction_dir) + "/" + zirven::CACHED_COPY_MARK), DIGEST_TEXT);
    EXPECT_STREQ(s.child_program_path, "") << "the program's path is the first entry's, once written";
}

const FirstStepCase FIRST_STEP_CASES[] = {
    {"no_copy_yet", nullptr, true},
    {"copy_of_another_payload",
     [](CachedCopy& t) { t.make_copy("fedcba9876543210", "#!/bin/sh\n"); }, true},
    {"copy_writable_by_others_is_foreign",
     [](CachedCopy& t) { t.make_copy(DIGEST_TEXT, "#!/bin/sh\n", 0777); }, false},
    {"link_under_the_copys_name_is_foreign",
     [](CachedCopy& t) {
         CachedCopy& test = t;
         const fs::path elsewhere = test.scratch() / "elsewhere";
         fs::create_directories(elsewhere);
         zirven_test::write_file(elsewhere / "run", "#!/bin/sh\n", 0755);
         zirven_test::write_file(elsewhere / zirven::CACHED_COPY_MARK, DIGEST_TEXT, 0600);
         fs::create_directories(test.copy().parent_path());
         fs::create_directory_symlink(elsewhere, test.copy());
     },
     false},
    {"relative_cache_directory",
     [](CachedCopy&) { zirven_test::set_env("HOME", "relative/home"); }, false},
    {"copy_whose_entries_could_pass_the_path_limit",
     [](CachedCopy& t) {
         zirven_test::set_env("HOME", (t.scratch() / std::string(3000, 'h')).string());
     },
     false},
    // The lists that the bundle sets have no escape for their separator.
    {"bundle_whose_lists_could_not_hold_the_copys_path",
     [](CachedCopy& t) {
         zirven_test::set_env("XDG_CACHE_HOME", (t.scratch() / "job-10:00").string());
         t.set_environment({"ZVRL5LIB={BUNDLE}/usr/share/perl5"});
     },
     false},
    {"plain_payload_under_such_a_path",
     [](CachedCopy& t) {
         CachedCopy& test = t;
         zirven_test::set_env("HOME", (test.scratch() / "job-10:00").string());
         test.set_copy(test.scratch() / "job-10:00/.cache/zirven" / COPY_NAME);
     },
     true},
    {"parent_writable_by_others",
     [](CachedCopy& t) {
         CachedCopy& test = t;
         fs::create_directories(test.copy().parent_path());
         chmod(test.copy().parent_path().c_str(), 0777);
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Cases, FirstStep, testing::ValuesIn(FIRST_STEP_CASES), CaseLabel());

// Without the main entry's name the copy's program is unknown: never cached.
TEST_F(CachedCopy, WithoutTheMainEntrysNameTheRunFallsBack)
{
    first_step("");
    EXPECT_FALSE(launcher_state.cached_copy);
    EXPECT_THAT(std::string(launcher_state.extraction_dir), MatchesRegex(scratch_.path().string() + "/" + RUN_NAME));
}

// A complete copy of this payload replaces the launcher: its program's
// status is the run's.
TEST_F(CachedCopy, ACompleteCopyIsRunInPlace)
{
    make_copy(DIGEST_TEXT, CHECKING_PROGRAM);
    EXPECT_EXIT(first_step(), ExitedWithCode(7), "");
}

// A copy of this payload whose program is gone is damaged: the run ends,
// saying how to remove it.
TEST_F(CachedCopy, ACopyWithoutItsProgramEndsTheRun)
{
    make_copy(DIGEST_TEXT, std::nullopt);
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            first_step();
        },
        ExitedWithCode(2), "^Error, cached copy '/[^']*/" + COPY_NAME + "' is damaged \\(its program is missing or "
                           "not executable\\); remove it \\(zirven clean --cache, or rm -rf\\) and run again.\n$");
}

// The second step renames the complete staging copy into place and runs it
// from there.
TEST_F(CachedCopy, TheStagingCopyIsPutInPlaceAndRun)
{
    first_step();
    unpack_program(CHECKING_PROGRAM);
    EXPECT_EXIT(settle_and_exec_cached_copy(1, argv_), ExitedWithCode(7), "");
}

// A copy of another payload under the final name is exchanged for the new
// one in one step, and the old one removed.
TEST_F(CachedCopy, ACopyOfAnotherPayloadIsReplaced)
{
    make_copy("fedcba9876543210", "#!/bin/sh\nexit 5\n");
    first_step();
    unpack_program(CHECKING_PROGRAM);
    EXPECT_EXIT(settle_and_exec_cached_copy(1, argv_), ExitedWithCode(7), "");
}

// Something that is no copy under the final name: the run goes on from the
// staging directory as a per-run one would, and removes it afterwards.
TEST_F(CachedCopy, AStagingCopyThatCannotBePutInPlaceRunsAsAPerRunOne)
{
    first_step();
    const std::string staging = launcher_state.extraction_dir;
    unpack_program(CHECKING_PROGRAM);
    zirven_test::write_file(copy_, "in the way");
    settle_and_exec_cached_copy(1, argv_);
    EXPECT_FALSE(launcher_state.cached_copy);
    EXPECT_EQ(std::string(launcher_state.extraction_dir), staging);
    EXPECT_EQ(std::string(launcher_state.child_program_path), staging + "/run");
    EXPECT_EQ(zirven_test::read_file(copy_), "in the way");
}

// Not so a bundle whose slots name the final directory: run from the
// staging one, its programs would start whatever stands there. The run ends
// and the staging copy goes.
TEST_F(CachedCopy, ABundleThatCannotBePutInPlaceEndsTheRun)
{
    first_step();
    const std::string staging = launcher_state.extraction_dir;
    unpack_program(CHECKING_PROGRAM);
    launcher_state.texts_name_final_directory = true;
    zirven_test::write_file(copy_, "in the way");
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            settle_and_exec_cached_copy(1, argv_);
        },
        ExitedWithCode(2),
        "^Error, cached copy '/[^']*/" + COPY_NAME + "' could not be put in place, and its programs name their "
        "loader there.\n$");
}

} // namespace
