// End to end: real payloads packed by zirven, or hand-made by another encoder
// and linked as they are, run as a user would run them; most cases on each
// machine that a packed file starts on, aarch64 under emulation.
#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/linkage.hpp"
#include "support/probe_test.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven_test {
namespace {

// Holds what the fixtures below share and chooses no machine itself. Launcher picks one in its
// SetUp, while NativeLauncher and LauncherModes run with what ProbeTest sets up by default.
class LauncherBase : public ProbeTest {
protected:
    // Runs a tool of the build and expects it to succeed.
    void tool(std::vector<std::string> argv)
    {
        RunResult r = run(command(argv), 120s);
        // ASSERT_EQ can only stand in a function that returns void, and it leaves this function
        // alone: a caller such as hand_made() carries on after the failure is recorded. The
        // message reads argv[1], so argv needs at least two elements.
        ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ":\n" << r.out << r.err;
    }

    // An application directory with the probe as its main program, files
    // in a subdirectory, an executable script and a link.
    fs::path probe_app()
    {
        // The qualified name is needed because this overload hides the one in ProbeTest.
        // LauncherModes spells out this tree entry by entry, so a file added here must be added to
        // its expected listing too.
        fs::path app = ProbeTest::probe_app({{"data.txt", "data\n"}, {"sub/deep/x.txt", "x\n"}, {"tool.sh", "#!/bin/sh\n"}});
        fs::permissions(app / "tool.sh", fs::perms(0755));
        // The target is relative, so the link still resolves once the tree is unpacked in another
        // directory.
        fs::create_symlink("data.txt", app / "lnk");
        return app;
    }

    // A launcher around a blob that the zstd tool encoded (see make_blob.py),
    // made from the template of machine.
    fs::path hand_made(std::vector<std::string> blob_args, const std::string& machine)
    {
        // Both file names are fixed, so each call in a test writes the same two paths. Finish with
        // one launcher before making the next, as the loop in HandMadeBlobs does.
        fs::path blob = root_ / "blob";
        std::vector<std::string> argv{ZIRVEN_PYTHON, ZIRVEN_MAKE_BLOB, blob.string()};
        argv.insert(argv.end(), blob_args.begin(), blob_args.end());
        tool(argv);
        fs::path out = root_ / "linked";
        tool({ZIRVEN_TOOL, "link", blob.string(), "-o", out.string(), "--arch", machine});
        return out;
    }
};

// The cases that hold on every machine: the fixture's probe is the machine's.
class Launcher : public LauncherBase, public ::testing::WithParamInterface<ProbeMachine> {
protected:
    // GTEST_SKIP() in SetUp keeps the test body from running, so a machine that cannot be used
    // here shows up as skipped with its reason, not as failed.
    void SetUp() override
    {
        if (std::optional<std::string> why = use_machine(GetParam()))
            GTEST_SKIP() << *why;
    }
};

INSTANTIATE_TEST_SUITE_P(Machines, Launcher, ::testing::ValuesIn(probe_machines()), CaseLabel());

// Decoding megabytes takes millions of calls of the copy routines (the
// launcher's own on x86-64, musl's on aarch64): every byte must arrive as
// packed. The check is a script, which runs natively on either machine.
TEST_P(Launcher, ALargePayloadArrivesIntact)
{
    // 4099 and 61 have no common factor, so a pair of number and dot count comes back only after
    // 4099 * 61 = 250039 lines. At about 40 bytes a line, 3 MiB is reached after some 79000, so no
    // line occurs twice and a misplaced block cannot go unnoticed.
    std::string text;
    for (int line = 0; text.size() < (3u << 20); ++line)
        text += "line " + std::to_string(line % 4099) + std::string(static_cast<std::size_t>(line % 61), '.') + "\n";
    fs::path app = ProbeTest::probe_app({{"noise.bin", noise(5u << 20)}, {"text.txt", text}});
    // The script changes to the directory it was unpacked in, then compares with the source tree
    // named by ORIGINAL. cmp prints nothing when files are equal and && passes on the first
    // failure, so status 0 with no output means both files match.
    write_file(app / "check.sh",
               "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cmp noise.bin \"$ORIGINAL/noise.bin\" && "
               "cmp text.txt \"$ORIGINAL/text.txt\"\n",
               0755);
    const fs::path packed = root_ / "packed";
    // A script belongs to no machine, so --arch alone decides which machine the launcher is for.
    tool({ZIRVEN_TOOL, "pack", "--quiet", "--level", "1", app.string(), "--main", "check.sh", "-o", packed.string(),
          "--arch", GetParam().label});
    Launch launch = launch_of(packed, "");
    launch.env["ORIGINAL"] = app.string();
    RunResult r = run(launch);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(tmp_is_empty());
}

// The probe is a real program of the machine: --arch naming the other one is
// refused in one line, and nothing is written.
TEST_P(Launcher, AnArchThatContradictsTheProgramIsRefused)
{
    const std::string other = std::string(GetParam().label) == "x86_64" ? "aarch64" : "x86_64";
    const fs::path out = root_ / "packed";
    RunResult r = run(command({ZIRVEN_TOOL, "pack", probe_app().string(), "--main", "probe", "-o", out.string(),
                               "--arch", other}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zirven: error: --arch " + other + " contradicts --main 'probe', an " + GetParam().label +
                         " program\n");
    // symlink_status does not follow links, so even a dangling link left at the output path would
    // count as something written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    // The full listing also catches a partial output left under another name.
    EXPECT_EQ(list_dir(root_), (std::vector<std::string>{"app", "tmp"}));
}

// The cases for this machine only.
class NativeLauncher : public LauncherBase {};

TEST_P(Launcher, PassesArgumentsAndPublishesItsEnvironment)
{
    fs::path packed = pack(probe_app());
    fs::path alias = root_ / "alias";
    // The launch goes through a link, so the checks below can tell the resolved path of the packed
    // file from the path it was called by.
    fs::create_symlink(packed, alias);
    Launch launch = launch_of(alias, "args,env,self");
    launch.argv.insert(launch.argv.end(), {"one", "", "two words"});
    launch.argv[0] = "typed-name";
    // Values such as an enclosing launcher might leave behind. The child must see fresh ones in
    // their place, and no ZIRVEN_ONEFILE_START at all.
    launch.env["ZIRVEN_ONEFILE_START"] = "1_2";
    launch.env["ZIRVEN_ONEFILE_TIME_US"] = "123456";
    launch.env["ZIRVEN_ONEFILE_RANDOM"] = "AAAAAAAAAAA";
    launch.env["ZIRVEN_ONEFILE_PARENT"] = "1";
    launch.env["ZIRVEN_ONEFILE_DIRECTORY"] = "/nowhere";

    RunResult r = run(launch);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // argv[0] and the three added arguments: the empty one counts and must keep its place.
    EXPECT_EQ(line_value(r.out, "argc"), "4");
    EXPECT_EQ(line_value(r.out, "argv[0]"), fs::canonical(packed).string());
    EXPECT_EQ(line_value(r.out, "argv[1]"), "one");
    EXPECT_EQ(line_value(r.out, "argv[2]"), "");
    EXPECT_EQ(line_value(r.out, "argv[3]"), "two words");
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ORIGINAL_ARGV0"), "typed-name");
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ONEFILE_DIRECTORY"), fs::canonical(packed).parent_path().string());
    // The launcher stays alive as the direct parent of the program, so the published number must
    // equal the parent that the child itself sees.
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ONEFILE_PARENT"), line_value(r.out, "ppid"));
    EXPECT_EQ(r.out.find("ZIRVEN_ONEFILE_START"), std::string::npos);

    std::string time_us = line_value(r.out, "ZIRVEN_ONEFILE_TIME_US");
    std::string random = line_value(r.out, "ZIRVEN_ONEFILE_RANDOM");
    EXPECT_TRUE(std::regex_match(time_us, std::regex("[0-9]{6}"))) << time_us;
    // Eleven base64url characters hold 66 bits, two more than 64. With those two low bits zero,
    // the last character's index is a multiple of 4 (A is 0, E is 4, 8 is 60), which leaves the
    // sixteen characters of the final class.
    EXPECT_TRUE(std::regex_match(random, std::regex("[A-Za-z0-9_-]{10}[AEIMQUYcgkosw048]"))) << random;
    // The planted value matches the pattern above as well, so only this line shows that it was
    // replaced.
    EXPECT_NE(random, "AAAAAAAAAAA");
    // Ties the published values together: the directory's name must be built from the same parent
    // id, time and random part that the child was given.
    fs::path dir = tmp_ / ("onefile_" + line_value(r.out, "ppid") + "_" + time_us + "_" + random);
    EXPECT_EQ(line_value(r.out, "exe"), (dir / "probe").string());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_P(Launcher, LaunchWithoutArgv0GivesTheChildTheResolvedPath)
{
    fs::path packed = pack(probe_app());
    Launch launch = launch_of(packed, "args,env");
    launch.empty_argv = true;
    RunResult r = run(launch);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(line_value(r.out, "argc"), "1");
    EXPECT_EQ(line_value(r.out, "argv[0]"), fs::canonical(packed).string());
    // A variable that is absent would read as "<missing ...>", so the empty string means that it
    // was published with an empty value.
    EXPECT_EQ(line_value(r.out, "ZIRVEN_ORIGINAL_ARGV0"), "");
}

// The start command's arguments come between argv[0] and the caller's, with
// {BUNDLE} naming the directory that the program runs from: the fresh one
// per run, the copy's final one when cached; also without any argv at all.
TEST_P(Launcher, StartCommandComesBetweenArgv0AndTheCallersArguments)
{
    const fs::path app = probe_app();
    for (const char* mode : {"per-run", "cached"}) {
        SCOPED_TRACE(mode);
        // Only the upper-case {BUNDLE} is replaced, also inside a word: with the program in /t/x,
        // the last argument becomes "a/t/xb{bundle}". The empty argument must survive as one of
        // its own.
        std::vector<std::string> options = {"--", "{BUNDLE}/etc", "", "a{BUNDLE}b{bundle}"};
        // It has to go in front of "--", since whatever follows that belongs to the start command.
        if (std::string(mode) == "cached")
            options.insert(options.begin(), "--cache");
        fs::path packed = pack(app, mode, options);
        for (bool empty_argv : {false, true}) {
            Launch launch = launch_of(packed, "args,self");
            launch.env["XDG_CACHE_HOME"] = (root_ / "cache").string();
            launch.argv.push_back("mine");
            launch.empty_argv = empty_argv;
            RunResult r = run(launch);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            // Taken from where the program says it runs, so the same checks serve both modes
            // without knowing how either names its directory.
            const std::string dir = fs::path(line_value(r.out, "exe")).parent_path().string();
            // argv[0] and three start arguments make 4, and "mine" makes 5. With an empty argv the
            // caller's argument is not passed, although it was added to the launch.
            EXPECT_EQ(line_value(r.out, "argc"), empty_argv ? "4" : "5");
            EXPECT_EQ(line_value(r.out, "argv[0]"), fs::canonical(packed).string());
            EXPECT_EQ(line_value(r.out, "argv[1]"), dir + "/etc");
            EXPECT_EQ(line_value(r.out, "argv[2]"), "");
            EXPECT_EQ(line_value(r.out, "argv[3]"), "a" + dir + "b{bundle}");
            EXPECT_EQ(line_value(r.out, "argv[4]"), empty_argv ? "<missing argv[4]>" : "mine");
        }
    }
    EXPECT_TRUE(tmp_is_empty());
}

// This machine only: under emulation the status file shows the emulator's
// own signal handlers, not the program's.
TEST_F(NativeLauncher, ChildStartsWithTheInheritedMaskAndDefaultDispositions)
{
    fs::path packed = pack(probe_app());
    Launch launch = launch_of(packed, "signals");
    launch.blocked_signals = {SIGUSR1};
    launch.ignored_signals = {SIGINT, SIGQUIT}; // as for a job started in the background
    RunResult r = run(launch);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(r.out);
    std::map<std::string, unsigned long long> masks;
    // A line is a six-letter name, a colon and a hexadecimal mask. substr(7) starts after the
    // colon, and stoull skips the blank before the digits.
    for (std::string line; std::getline(in, line);)
        masks[line.substr(0, 6)] = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long bit = 1;
    // Signal n is bit n - 1, so SIGUSR1, number 10, gives 0x200. Equality demands that the
    // caller's mask arrives whole and that the launcher adds no blocked signal of its own.
    EXPECT_EQ(masks["SigBlk"], bit << (SIGUSR1 - 1));
    // Only these three are checked, the mask 0x4006, because other signals may have been ignored
    // by whatever started the test.
    EXPECT_EQ(masks["SigIgn"] & (bit << (SIGINT - 1) | bit << (SIGQUIT - 1) | bit << (SIGTERM - 1)), 0u);
    EXPECT_EQ(masks["SigCgt"], 0u);
}

// One umask and the modes that "tree" must print under it, for files packed as executable and for
// the rest.
struct UmaskCase {
    mode_t umask;
    const char* executable;
    const char* plain;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside UmaskCase.
void PrintTo(const UmaskCase& c, std::ostream* os)
{
    *os << "umask " << std::oct << c.umask;
}

class LauncherModes : public LauncherBase, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(LauncherModes, FilesLinksAndDirectoriesAreLaidOutUnderTheUmask)
{
    const UmaskCase& c = GetParam();
    fs::path packed = pack(probe_app());
    Launch launch = launch_of(packed, "tree");
    launch.umask = c.umask;
    RunResult r = run(launch);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Sorted by path, with a directory before its contents. Directories are 0700 under every umask
    // tested, and tool.sh gets the same mode as the probe.
    std::string expected = std::string("dir 0700 .\n")
        + "file " + c.plain + " data.txt\n"
        + "link lnk -> data.txt\n"
        + "file " + c.executable + " probe\n"
        + "dir 0700 sub\n"
        + "dir 0700 sub/deep\n"
        + "file " + c.plain + " sub/deep/x.txt\n"
        + "file " + c.executable + " tool.sh\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(tmp_is_empty());
}

// A plain file gets 0666 without the umask's bits: 027 leaves 0640. In these rows an executable
// adds execute for the owner, and for others when the group may read: 0640 becomes 0741, but 0600
// becomes 0700.
INSTANTIATE_TEST_SUITE_P(Umasks, LauncherModes,
    ::testing::Values(UmaskCase{022, "0745", "0644"}, UmaskCase{027, "0741", "0640"},
        UmaskCase{077, "0700", "0600"}, UmaskCase{002, "0765", "0664"}),
    [](const ::testing::TestParamInfo<UmaskCase>& info) {
        char name[16];
        snprintf(name, sizeof name, "umask%03o", static_cast<unsigned>(info.param.umask));
        return std::string(name);
    });

TEST_P(Launcher, PassesTheChildsEndOnAsItsExitStatus)
{
    fs::path packed = pack(probe_app());
    // A death by signal is passed on as 128 plus its number, as shells report it: 11 gives 139 and
    // 15 gives 143.
    struct {
        const char* probe;
        int code;
    } cases[] = {{"exit:0", 0}, {"exit:3", 3}, {"exit:255", 255}, {"raise:11", 139}, {"raise:15", 143}};
    for (const auto& c : cases) {
        RunResult r = run(launch_of(packed, c.probe));
        EXPECT_EQ(r.status, c.code) << c.probe << "\n" << r.err;
        EXPECT_TRUE(tmp_is_empty()) << c.probe;
    }
}

TEST_P(Launcher, WithSigchldIgnoredTheStatusCannotBeKnownAndIsZero)
{
    fs::path packed = pack(probe_app());
    Launch launch = launch_of(packed, "exit:7");
    // With SIGCHLD ignored the kernel discards the status of an ended child and waiting for it
    // fails, so the 7 is lost. The launcher must neither hang on that nor skip its clean-up.
    launch.ignored_signals = {SIGCHLD};
    RunResult r = run(launch);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_P(Launcher, TerminationKillsAChildThatIgnoresItAfterTheGracePeriod)
{
    fs::path packed = pack(probe_app());
    // "ready" comes after "ignore-term", so the signal cannot arrive while the child would still
    // die from it.
    Process launcher(launch_of(packed, "ignore-term,ready,pause"));
    ASSERT_TRUE(launcher.wait_ready(10s));
    auto sent = Clock::now();
    // Sent to the launcher alone, so whatever then happens to the child is the launcher's doing.
    kill(launcher.pid(), SIGTERM);
    RunResult r = launcher.finish(30s);
    double waited = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_FALSE(r.timed_out);
    // 137 shows that SIGKILL ended the child; a death by SIGTERM would have given 143.
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_GE(waited, 4.5); // 25 polls, 200 ms apart
    EXPECT_TRUE(tmp_is_empty());
}

TEST_P(Launcher, AChildThatEndsInTheGracePeriodPassesItsStatus)
{
    fs::path packed = pack(probe_app());
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        Process launcher(launch_of(packed, "term-exit:42,ready,pause"));
        ASSERT_TRUE(launcher.wait_ready(10s));
        // A negative number addresses a process group, which works only if the launcher leads its
        // own. Launcher and child both get the signal, and 42 shows that the child's own exit
        // status wins.
        kill(-launcher.pid(), sig); // the whole group, as a terminal does
        RunResult r = launcher.finish(30s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 42) << strsignal(sig) << "\n" << r.err;
        EXPECT_TRUE(tmp_is_empty()) << strsignal(sig);
    }
}

TEST_P(Launcher, TemporaryDirectoryVariants)
{
    struct Case {
        const char* label;
        std::optional<std::string> tmpdir; // "@" stands for tmp_; nullopt unsets TMPDIR
        const char* exe_prefix;            // where the program ran from, "@" again for tmp_
        std::function<void(const fs::path& tmp, const RunResult& r)> also;
    };
    const std::string unwritable_error =
        "Error, failed to open '/proc/zirven-unwritable/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/probe' for writing\\.\n";
    // The cases share tmp_ and the "@/a/b" one leaves its directories there, so each checks its
    // own leftovers instead of asking for an empty tmp_ at the end.
    const Case cases[] = {
        {"trailing slashes are dropped", "@///", "@/onefile_", nullptr},
        {"missing ancestors are made, private, and stay", "@/a/b", "@/a/b/onefile_",
         [](const fs::path& tmp, const RunResult&) {
             EXPECT_EQ(fs::status(tmp / "a").permissions(), fs::perms::owner_all);
             EXPECT_EQ(fs::status(tmp / "a" / "b").permissions(), fs::perms::owner_all);
             EXPECT_TRUE(fs::is_empty(tmp / "a" / "b"));
         }},
        {"unset is /tmp", std::nullopt, "/tmp/onefile_",
         [](const fs::path&, const RunResult& r) {
             EXPECT_FALSE(fs::exists(fs::path(line_value(r.out, "exe")).parent_path()));
         }},
        {"unwritable: nothing can be made there", "/proc/zirven-unwritable", nullptr,
         [&](const fs::path&, const RunResult& r) {
             EXPECT_TRUE(std::regex_match(r.err, std::regex(unwritable_error))) << r.err;
             EXPECT_EQ(r.out, "");
         }},
    };
    // "@/a/b" becomes the path of tmp_ followed by "/a/b"; text without a leading "@" is used as
    // it is.
    auto at_tmp = [&](std::string text) { return text[0] == '@' ? tmp_.string() + text.substr(1) : text; };
    fs::path packed = pack(probe_app());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Launch launch = launch_of(packed, "self");
        launch.env["TMPDIR"] = c.tmpdir ? std::optional(at_tmp(*c.tmpdir)) : std::nullopt;
        RunResult r = run(launch);
        // A null prefix marks the case where no program can start, which must end with the
        // launcher's own status 2.
        if (c.exe_prefix) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(line_value(r.out, "exe").rfind(at_tmp(c.exe_prefix), 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.status, 2);
        }
        if (c.also)
            c.also(tmp_, r);
    }
}

TEST_P(Launcher, PackedFileCarriesTheBlobReadOnlyAndNeedsNoLibraryOnTheMachine)
{
    fs::path packed = pack(probe_app());
    RunResult sections = run(command({"/usr/bin/readelf", "-S", "-W", packed.string()}));
    ASSERT_EQ(sections.status, 0) << sections.err;
    std::smatch m;
    // -W keeps each section on one line. After PROGBITS come address, offset, size and entry size,
    // and the group captures the flags: A means loaded into memory, W would mean writable.
    ASSERT_TRUE(std::regex_search(sections.out, m, std::regex(R"(\.zirven\.payload\s+PROGBITS\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S+))")))
        << sections.out;
    EXPECT_NE(m[1].str().find('A'), std::string::npos) << m[1];
    EXPECT_EQ(m[1].str().find('W'), std::string::npos) << m[1];

    expect_needs_no_library(packed);
}

struct BlobCase {
    const char* what;
    std::vector<std::string> blob_args;
    int code;
    const char* out;
    const char* err;
};

TEST_P(Launcher, HandMadeBlobs)
{
    const std::string probe = "exec:probe=" + probe_program_.string();
    const std::string long_name(1100, 'n');
    // The first entry is the one that gets executed, hence the probe at the front. Window log 28
    // asks for 256 MiB, twice the limit. Decoding errors are expected on standard output and
    // launch errors on standard error, so each row fixes both streams.
    const BlobCase cases[] = {
        {"foreign encoder", {probe, "data:d/x.txt=x", "link:l=d/x.txt"}, 0, "", ""},
        {"damaged frame", {probe, "--flip", "0"}, 2, "Error, couldn't decode attached data.\n", ""},
        {"truncated frame", {probe, "--truncate", "64"}, 2, "Error, couldn't decode attached data.\n", ""},
        {"no terminator", {"data:a=1", "--no-terminator"}, 2, "Error, couldn't decode attached data.\n", ""},
        {"window over 128 MiB", {probe, "--window-log", "28"}, 2, "Error, couldn't decode attached data.\n", ""},
        {"name over 1023 bytes", {"data:" + long_name + "=x"}, 2, "Error, couldn't decode attached data.\n", ""},
        {"empty entry stream", {}, 2, "", "Error, couldn't launch child (exec): No such file or directory\n"},
        {"first entry not executable", {"data:readme=x"}, 2, "", "Error, couldn't launch child (exec): Permission denied\n"},
    };
    for (const BlobCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path linked = hand_made(c.blob_args, GetParam().label);
        RunResult r = run(launch_of(linked, "exit:0"));
        EXPECT_EQ(r.status, c.code) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Decoding failures end at once, without the clean-up: what was
        // written stays, as it does for every fatal exit.
        if (c.code == 0 || std::string(c.err).find("exec") != std::string::npos) {
            EXPECT_TRUE(tmp_is_empty());
        }
        std::error_code ignored;
        // Empties tmp_ after a case that keeps its files, or the next check for an empty directory
        // would fail because of an earlier case.
        for (const auto& leftover : fs::directory_iterator(tmp_))
            fs::remove_all(leftover.path(), ignored);
    }
}

TEST_F(NativeLauncher, BuildStepMakesALauncherAroundAGivenBlob)
{
    // The probe's steps run in order: the tree is listed first, then the exit status is set, so
    // one run checks both the layout and the status passed on.
    RunResult r = run(launch_of(ZIRVEN_BUILT_LAUNCHER, "tree,exit:5"));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "dir 0700 .\ndir 0700 etc\nfile 0644 etc/note.txt\nfile 0745 probe\n");
    EXPECT_TRUE(tmp_is_empty());
}

} // namespace
} // namespace zirven_test
