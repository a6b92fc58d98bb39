// The cached mode end to end: a launcher packed with --cache (or a template
// without a per-run token) unpacks once and later runs replace themselves
// with the program.
#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/fault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zirven_test {
namespace {

// The slash appended to the prefix makes the match end at a path component: "/c/ab" does not count
// as being below "/c/a", and neither does "/c/a" itself. Searching backwards from position 0 tests
// the start of the text and nothing further in.
bool starts_with(const std::string& text, const fs::path& prefix)
{
    return text.rfind(prefix.string() + "/", 0) == 0;
}

// The launches of one test share cache_, and copies() and the_copy() read back what those launches
// left there. Tests therefore depend on the order of their runs: the first one fills the cache,
// and the later ones find it filled.
class Cached : public FaultTest {
protected:
    // A launch with the cache in the scratch root, never in a real home.
    Launch cached_launch(const fs::path& packed, const std::string& probe) const
    {
        Launch launch = launch_of(packed, probe);
        launch.env["XDG_CACHE_HOME"] = cache_.string();
        return launch;
    }

    RunResult run_cached(const fs::path& packed, const std::string& probe) const
    {
        return run(cached_launch(packed, probe), LAUNCH_DEADLINE);
    }

    // What lies in the cache's zirven directory, names only.
    std::vector<std::string> copies() const
    {
        // Before the first launch the directory does not exist, which counts as no copies.
        // Unfinished staging directories are listed as well as finished copies, so a count of 1
        // alone does not say which of the two is there.
        return fs::exists(cache_ / "zirven") ? list_dir(cache_ / "zirven") : std::vector<std::string>{};
    }

    fs::path the_copy() const
    {
        std::vector<std::string> names = copies();
        // This is EXPECT because ASSERT needs a function that returns void. With no entry the
        // caller goes on with an empty path. With several it gets the first, and the test is
        // already marked as failed.
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? fs::path() : cache_ / "zirven" / names.front();
    }

    fs::path packed_cached(const std::vector<std::pair<std::string, std::string>>& files = {{"data.txt", "data\n"}})
    {
        return pack(probe_app(files), "packed", {"--cache", "--level", "1"});
    }

    // Waits until the first run's staging directory shows in the cache.
    void wait_for_staging() const
    {
        // The loop polls without sleeping, so that the caller can send its signal while the
        // unpacking is still under way. It ends on any entry, a finished copy too, so callers need
        // a payload that takes long to unpack.
        const auto deadline = Clock::now() + LAUNCH_DEADLINE;
        while (copies().empty() && Clock::now() < deadline)
            std::this_thread::yield();
        // A fatal failure here leaves only this helper. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or they would go on to signal a run that never began to unpack.
        ASSERT_FALSE(copies().empty()) << "no staging directory appeared";
    }

    // Nothing creates this directory here, so a test starts without a cache. root_ comes from a
    // base class and is constructed before this initializer uses it.
    const fs::path cache_ = root_ / "cache";
};

// The cases that hold on every machine that a packed file starts on.
class CachedOnMachine : public Cached, public ::testing::WithParamInterface<ProbeMachine> {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the machine is chosen. A reason returned by
        // use_machine becomes the skip message, and a skip in SetUp keeps the test body from
        // running.
        Cached::SetUp();
        if (std::optional<std::string> why = use_machine(GetParam()))
            GTEST_SKIP() << *why;
    }
};

INSTANTIATE_TEST_SUITE_P(Machines, CachedOnMachine, ::testing::ValuesIn(probe_machines()), CaseLabel());

TEST_P(CachedOnMachine, FirstRunUnpacksOnceAndLaterRunsExecTheCopyInPlace)
{
    fs::path packed = packed_cached();
    RunResult first = run_cached(packed, "self,exit:0");
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path copy = the_copy();
    EXPECT_TRUE(starts_with(line_value(first.out, "exe"), copy)) << first.out;
    EXPECT_TRUE(tmp_is_empty()) << "a cached run unpacks nothing under TMPDIR";
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link in the copy's place would not pass for a
    // directory with the right mode. The mask 07777 also takes in the setuid, setgid and sticky
    // bits, none of which may be set.
    ASSERT_EQ(lstat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Were the payload decoded again, the changed file would be written anew.
    write_file(copy / "data.txt", "changed\n");
    Process later(cached_launch(packed, "self,env,args,exit:0"));
    // The process id is noted before finish() so that it can be compared below. Since exec keeps
    // the id, the launcher's id is also the id of the program that prints the output.
    const pid_t launched = later.pid();
    RunResult r = later.finish(LAUNCH_DEADLINE);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(copy / "data.txt"), "changed\n");
    EXPECT_EQ(copies(), std::vector<std::string>{copy.filename().string()}) << "no staging directory";
    // The launcher became the program: same process, this test its parent.
    EXPECT_EQ(line_value(r.out, "ppid"), std::to_string(getpid())) << r.out;
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ONEFILE_PARENT"), std::to_string(launched)) << r.out;
    EXPECT_EQ(line_value(r.out, "argv[0]"), packed.string()) << r.out;
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ONEFILE_DIRECTORY"), packed.parent_path().string()) << r.out;
    EXPECT_EQ(r.out.find("ZIRVEN_ONEFILE_RANDOM"), std::string::npos) << "no per-run token, no random part";
    EXPECT_EQ(r.out.find("ZIRVEN_ONEFILE_TIME_US"), std::string::npos);
}

// The expected status follows the shell's convention for a program ended by a signal: 128 plus the
// signal's number, so SIGTERM (15) gives 143. A program that handles the signal and exits gives
// its own number, as the 9 below.
struct StatusCase {
    const char* label;
    const char* probe;
    int signal_to_send; // 0: none; sent once the program is ready
    int status;
};

TEST_P(CachedOnMachine, StatusesAndSignalsAreTheProgramsOwn)
{
    fs::path packed = packed_cached();
    // This run fills the cache, so the cases below start from an existing copy and test the path
    // that replaces the launcher by exec.
    ASSERT_EQ(run_cached(packed, "exit:0").status, 0);
    const StatusCase cases[] = {
        {"exit 0", "exit:0", 0, 0},
        {"exit 3", "exit:3", 0, 3},
        {"ended by SIGTERM", "raise:15", 0, 128 + SIGTERM},
        {"its own SIGTERM handler", "term-exit:9,ready,pause", SIGTERM, 9},
        {"SIGINT at the program", "ready,pause", SIGINT, 128 + SIGINT},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.label);
        Process launched(cached_launch(packed, c.probe));
        if (c.signal_to_send != 0) {
            // Without this wait the signal could arrive while the launcher is still starting, or
            // before the program has its handler in place. In the handler case the probe's steps
            // put term-exit before ready for that reason.
            ASSERT_TRUE(launched.wait_ready(LAUNCH_DEADLINE));
            // The launcher's id now belongs to the program, so the signal reaches it directly,
            // with no parent to pass it on.
            kill(launched.pid(), c.signal_to_send);
        }
        RunResult r = launched.finish(LAUNCH_DEADLINE);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(Cached, ConcurrentFirstRunsAllSucceedAndLeaveOneCopy)
{
    fs::path packed = packed_cached({{"lib/big.bin", noise(2 << 20)}});
    std::vector<std::unique_ptr<Process>> runs;
    // All 16 are started before the loop below waits for the first of them, so they can meet in
    // the empty cache. Starting and finishing in one loop would run them one after another.
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::make_unique<Process>(cached_launch(packed, "self,exit:4")));
    for (auto& launched : runs) {
        RunResult r = launched->finish(LAUNCH_DEADLINE);
        EXPECT_EQ(r.status, 4) << r.err;
    }
    const fs::path copy = the_copy();
    // 2 << 20 is 2097152 bytes, the size that was packed. A copy put in place before its file was
    // fully written would be shorter.
    EXPECT_EQ(fs::file_size(copy / "lib" / "big.bin"), 2u << 20);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Cached, AFirstRunKilledWhileUnpackingLeavesNoCopyThatIsTrusted)
{
    constexpr size_t BIG = 96u << 20; // long enough to unpack that the kill lands midway
    fs::path packed = packed_cached({{"big.bin", noise(BIG)}});
    Process first(cached_launch(packed, "exit:0"));
    ASSERT_NO_FATAL_FAILURE(wait_for_staging());
    kill(first.pid(), SIGKILL); // outright, in the middle of the unpacking
    RunResult killed = first.finish(LAUNCH_DEADLINE);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    std::vector<std::string> left = copies();
    // SIGKILL cannot be caught, so the launcher has no chance to tidy up and what it had begun
    // stays behind. The ".staging-" in the name is how this test tells an unfinished directory
    // from a finished copy.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.front().find(".staging-"), std::string::npos) << "a final directory after a killed first run";

    RunResult next = run_cached(packed, "self,exit:0");
    ASSERT_EQ(next.status, 0) << next.err;
    left = copies();
    // Two entries mean that the next run unpacked into a directory of its own and neither resumed
    // nor renamed the unfinished one. The size check below then looks at the finished copy alone.
    ASSERT_EQ(left.size(), 2u) << "the copy and the killed run's staging directory";
    for (const std::string& name : left) {
        if (name.find(".staging-") == std::string::npos) {
            EXPECT_EQ(fs::file_size(cache_ / "zirven" / name / "big.bin"), BIG);
        }
    }

    // zirven clean takes the killed run's staging directory away, and keeps
    // the copy, used just now.
    Launch clean = command({ZIRVEN_TOOL, "clean", "--cache", "--unused-days", "1"});
    // This command is not built by cached_launch, so it needs the scratch cache set by hand.
    // Otherwise it would work on whatever cache the environment names.
    clean.env["XDG_CACHE_HOME"] = cache_.string();
    RunResult cleaned = run(clean, LAUNCH_DEADLINE);
    EXPECT_EQ(cleaned.status, 0) << cleaned.out << cleaned.err;
    left = copies();
    ASSERT_EQ(left.size(), 1u) << cleaned.out;
    EXPECT_EQ(left.front().find(".staging-"), std::string::npos);
}

TEST_F(Cached, ATerminationSignalWhileUnpackingRemovesTheStagingCopy)
{
    fs::path packed = packed_cached({{"big.bin", noise(96u << 20)}});
    Process first(cached_launch(packed, "exit:0"));
    ASSERT_NO_FATAL_FAILURE(wait_for_staging());
    kill(first.pid(), SIGTERM);
    RunResult r = first.finish(LAUNCH_DEADLINE);
    // Unlike SIGKILL, SIGTERM can be handled: the launcher removes its staging directory and exits
    // with its own error status 2. Had the signal ended it outright, the status would be 128 + 15
    // = 143.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(copies(), std::vector<std::string>{}) << "neither a copy nor a staging directory stays";
}

TEST_F(Cached, AChangedPayloadGetsADirectoryOfItsOwn)
{
    fs::path app = probe_app({{"data.txt", "one\n"}});
    fs::path packed = pack(app, "packed", {"--cache", "--level", "1"});
    ASSERT_EQ(run_cached(packed, "exit:0").status, 0);
    write_file(app / "data.txt", "two\n");
    // The same output path is packed again, so the two runs differ in the payload and not in the
    // launcher's name. The old copy stays, which makes two directories.
    packed = pack(app, "packed", {"--cache", "--level", "1"});
    RunResult r = run_cached(packed, "self,exit:0");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = copies();
    ASSERT_EQ(names.size(), 2u);
    // The names alone do not tell which copy is the new one. The running program's path does, as
    // the probe lies at the top of its copy.
    fs::path used = fs::path(line_value(r.out, "exe")).parent_path();
    EXPECT_EQ(read_file(used / "data.txt"), "two\n");
}

// A fixed template names the same directory whatever the payload: a copy of
// another payload there is never run. The run unpacks its own and puts it in
// place of the old one in one step; each version, started in turn, runs its
// own data, and no staging directory stays.
TEST_F(Cached, AFixedTemplatesCopyOfAnotherPayloadIsReplacedNotRun)
{
    // The copy gets a parent directory of its own, so the listing of that parent below shows
    // anything left beside it.
    const fs::path fixed = root_ / "fixed" / "app";
    fs::path app = probe_app({{"data.txt", "one\n"}});
    const fs::path first = pack(app, "first", {"--extract-to", fixed.string(), "--level", "1"});
    write_file(app / "data.txt", "two\n");
    const fs::path second = pack(app, "second", {"--extract-to", fixed.string(), "--level", "1"});
    // The order covers each transition: unpack into nothing, reuse, replace, reuse, and replace
    // back by the older file. The program's path is the same in all five runs, so data.txt is what
    // shows whose payload is there.
    for (const auto& [packed, data] : std::vector<std::pair<fs::path, std::string>>{
             {first, "one\n"}, {first, "one\n"}, {second, "two\n"}, {second, "two\n"}, {first, "one\n"}}) {
        SCOPED_TRACE(packed.filename().string() + " " + data);
        RunResult r = run_cached(packed, "self,exit:0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(line_value(r.out, "exe"), (fixed / "probe").string());
        EXPECT_EQ(read_file(fixed / "data.txt"), data);
        EXPECT_EQ(list_dir(fixed.parent_path()), std::vector<std::string>{"app"});
    }
    EXPECT_TRUE(tmp_is_empty());
}

struct DamageCase {
    const char* label;
    std::function<void(const fs::path& copy)> damage;
};

TEST_F(Cached, ADamagedCopyIsReportedAndNotRun)
{
    // The two cases reach the same message by different ways: no file at all, and a file that
    // exists with mode 0400. Without any execute bit even root cannot execute it.
    const DamageCase cases[] = {
        {"program removed", [](const fs::path& copy) { fs::remove(copy / "probe"); }},
        {"program not executable", [](const fs::path& copy) { fs::permissions(copy / "probe", fs::perms::owner_read); }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The copy that the previous case damaged must go first, or this case's first run would
        // stop at it with status 2.
        fs::remove_all(cache_);
        fs::path packed = packed_cached();
        ASSERT_EQ(run_cached(packed, "exit:0").status, 0);
        const fs::path copy = the_copy();
        c.damage(copy);
        RunResult r = run_cached(packed, "exit:0");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Error, cached copy '" + copy.string() +
                             "' is damaged (its program is missing or not executable); remove it (zirven clean "
                             "--cache, or rm -rf) and run again.\n");
        EXPECT_EQ(r.out, "");
    }
}

// arrange receives a launch that already points at the good cache and changes its environment, so
// it must be called after cached_launch and before run.
struct FallbackCase {
    const char* label;
    std::function<void(Launch& launch, const fs::path& root)> arrange;
};

// Where the copy cannot live, the run goes on as a per-run one under TMPDIR.
TEST_F(Cached, AnUnusableLocationFallsBackToAPerRunDirectory)
{
    fs::path packed = packed_cached();
    const FallbackCase cases[] = {
        {"cache root owned by another user",
         [](Launch& launch, const fs::path& root) {
             fs::create_directories(root / "foreign" / "zirven");
             // Giving a directory to another user takes root's rights. The assertion reports a
             // chown that failed, since the case would otherwise test an ordinary directory.
             ASSERT_EQ(chown((root / "foreign" / "zirven").c_str(), 65534, 65534), 0);
             launch.env["XDG_CACHE_HOME"] = (root / "foreign").string();
         }},
        {"cache root writable by others",
         [](Launch& launch, const fs::path& root) {
             fs::create_directories(root / "open" / "zirven");
             fs::permissions(root / "open" / "zirven", fs::perms::all);
             launch.env["XDG_CACHE_HOME"] = (root / "open").string();
         }},
        {"no home that can hold a cache",
         [](Launch& launch, const fs::path&) {
             launch.env["XDG_CACHE_HOME"] = std::nullopt;
             // Directories cannot be created below /proc, not even by root, so this home stays
             // unusable whoever runs the test.
             launch.env["HOME"] = "/proc/self/no-home";
         }},
        {"a link planted under the copy's name",
         [](Launch& launch, const fs::path& root) {
             fs::create_directories(root / "planted" / "zirven");
             fs::create_directories(root / "elsewhere");
             // The link must carry the exact name that the launcher will look for. That name is
             // read from the real cache, so a successful cached run has to come before this case.
             for (const auto& entry : fs::directory_iterator(root / "cache" / "zirven"))
                 fs::create_directory_symlink(root / "elsewhere", root / "planted" / "zirven" / entry.path().filename());
             launch.env["XDG_CACHE_HOME"] = (root / "planted").string();
         }},
        {"a cache path too long for the staging copy's entries",
         [](Launch& launch, const fs::path& root) {
             // The copy's name would fit, but not every entry's path below
             // the staging directory beside it.
             std::string path = (root / "long").string();
             // Components stay at 200 characters or fewer, below the usual limit of 255 for a
             // name, so it is the whole path that is too long. From 3900 characters, a slash and
             // min(200, 135) letters give 4036, a little short of Linux's PATH_MAX of 4096.
             while (path.size() < 4035)
                 path += "/" + std::string(std::min<size_t>(200, 4035 - path.size()), 'a');
             launch.env["XDG_CACHE_HOME"] = path;
         }},
    };
    ASSERT_EQ(run_cached(packed, "exit:0").status, 0); // a copy whose name the planted link takes
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch = cached_launch(packed, "self,exit:6");
        c.arrange(launch, root_.path());
        RunResult r = run(launch, LAUNCH_DEADLINE);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(starts_with(line_value(r.out, "exe"), tmp_)) << r.out;
        // The program ran from below tmp_, so an empty tmp_ now shows that the per-run directory
        // was removed after the exit. The empty error output checked next means that the fallback
        // is silent.
        EXPECT_TRUE(tmp_is_empty());
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere")) << "the planted link was followed";
    EXPECT_FALSE(fs::exists(root_ / "long")) << "directories made for a copy that cannot be unpacked";
}

// A umask that lets the group write (002) must not keep the copy from being
// reused: its program would fail the rule that nobody else may change it.
TEST_F(Cached, UnderAGroupWritableUmaskTheCopyIsStillReused)
{
    fs::path packed = packed_cached();
    for (const char* run_name : {"first", "later"}) {
        SCOPED_TRACE(run_name);
        Launch launch = cached_launch(packed, "self,exit:0");
        launch.umask = 002;
        RunResult r = run(launch, LAUNCH_DEADLINE);
        ASSERT_EQ(r.status, 0) << r.err;
        // the_copy() also expects exactly one entry after each run, so the later run cannot pass
        // by unpacking a second copy. A fallback run would show a path under TMPDIR instead.
        EXPECT_TRUE(starts_with(line_value(r.out, "exe"), the_copy())) << r.out;
    }
    // 022 selects the write bits of group and others. Under umask 002 a file created with mode
    // 0777 would be 0775 and keep the group's bit, so the launcher has to clear it itself.
    EXPECT_EQ(file_mode(the_copy() / "probe") & 022, 0u);
    EXPECT_TRUE(tmp_is_empty());
}

// A "#!" script as the program (the Python recipe's start script): started
// from the copy by its path, which its interpreter gets as $0.
TEST_F(Cached, AScriptAsTheProgramRunsFromTheCopy)
{
    const fs::path app = root_ / "script-app";
    write_file(app / "start.sh", "#!/bin/sh\necho \"script=$0\"\nexit 7\n", 0755);
    const fs::path packed = root_ / "script";
    RunResult made = run(command({ZIRVEN_TOOL, "pack", app.string(), "--main", "start.sh", "-o", packed.string(),
                                  "--cache", "--level", "1"}),
                         120s);
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* run_name : {"first", "later"}) {
        SCOPED_TRACE(run_name);
        RunResult r = run_cached(packed, "");
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(line_value(r.out, "script"), (the_copy() / "start.sh").string()) << r.out;
    }
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Cached, ANoexecFileSystemIsNamedAfterTheExecError)
{
    if (std::optional<std::string> why = private_mounts_unavailable(root_))
        GTEST_SKIP() << *why;
    fs::path packed = pack(probe_app());
    const fs::path point = root_ / "noexec";
    fs::create_directories(point);
    // A noexec mount still accepts files, so the unpacking succeeds and the failure comes only at
    // the exec. This launcher is packed without --cache, and the message names the two ways to
    // another file system.
    RunResult r = run_in_private_mount(launch_of(packed, "exit:0", point), point, "size=4m,noexec");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error, couldn't launch child (exec): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nThe program's file system is mounted noexec: set TMPDIR to a directory on another file "
                         "system, or pack with --extract-to a template there.\n"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace zirven_test
