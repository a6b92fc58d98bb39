// Dynamically linked programs of this machine, packed with --program: each
// carries its library closure and its loader, and must run where the
// machine's libraries are of no use: in an empty root (a tmpfs holding only
// the file, /proc, /dev and /tmp), in a Debian 11 root (an older glibc), and
// here with LD_LIBRARY_PATH naming the machine's own libraries. And aarch64
// programs from Debian's arm64 packages, packed here with --root from a root
// of that machine and run in an empty root under emulation.
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/emulation.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/places.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <tuple>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;
using namespace std::chrono_literals;

constexpr const char* INPUT_TOKEN = "{INPUT}";
constexpr auto PACK_DEADLINE = 600s;

struct BundleCase {
    const char* label;
    std::string program;                   // on this machine
    std::vector<std::string> pack_options; // further options of zirven pack
    std::vector<std::string> arguments;    // {INPUT} becomes a file holding "hello\n" in the place
    std::string expected;                  // what the output must hold
    int runs = 1;                          // the cached mode (a bundle's default) runs twice: unpacking, then
                                           // the copy in place
};

// A Python script that needs extension modules with libraries of their own,
// its prefix found through argv[0], sys.executable in a child, and a child
// from the machine that must see nothing of the bundle but zirven's own
// variables (ZIRVEN_*, and the ZV* names that bundled libraries read in
// place of theirs), which no machine program reads.
constexpr const char* PYTHON_SCRIPT = R"py(import json, os, sqlite3, ssl, subprocess, sys
child = subprocess.run([sys.executable, "-c", "import sys, json; print(sys.prefix)"], capture_output=True, text=True)
leaks = []
if os.path.exists("/usr/bin/env"):
    seen = subprocess.run(["/usr/bin/env"], capture_output=True, text=True).stdout.splitlines()
    leaks = [line for line in seen if sys.prefix in line and not line.startswith(("ZIRVEN_", "ZV"))]
print("python", json.dumps([1]), bool(sqlite3.sqlite_version), ssl.OPENSSL_VERSION.split()[0],
      child.stdout.strip() == sys.prefix, "leaks:", leaks))py";

constexpr const char* NODE_SCRIPT = R"js(const cp = require('child_process');
const child = cp.fork('child', [], {execArgv: ['-e', 'process.send("child " + process.execPath.endsWith("/bin/node"))']});
child.on('message', (m) => { console.log('node fork: ' + m); child.disconnect(); });)js";

std::vector<BundleCase> bundle_cases()
{
    std::vector<BundleCase> cases = {
        {"jq", "/usr/bin/jq", {}, {"-n", "-c", "[1,2]|add"}, "3\n3\n", 2},
        {"CancelAndReexec", ZIRVEN_CANCEL_REEXEC, {}, {}, "cancelled=1\nchild ok\n"},
        {"getent", "/usr/bin/getent", {}, {"passwd", "root"}, "root:x:0:0:"},
        {"iconvEbcdic", "/usr/bin/iconv", {}, {"-f", "ASCII", "-t", "EBCDIC-US", INPUT_TOKEN},
         "\x88\x85\x93\x93\x96\x25"},
        {"python",
         "/usr/bin/python3.11",
         {"--add", "/usr/lib/python3.11:lib/python3.11", "--argv0", "entry"},
         {"-c", PYTHON_SCRIPT},
         "python [1] True OpenSSL True leaks: []\n"},
        {"jqPerRun", "/usr/bin/jq", {"--per-run"}, {"-n", "-c", "[1,2]|add"}, "3\n"},
    };
    if (access("/usr/bin/node", X_OK) == 0)
        cases.push_back({"nodeFork", "/usr/bin/node", {}, {"-e", NODE_SCRIPT}, "node fork: child true\n"});
    return cases;
}

class BundledProgram : public testing::TestWithParam<std::tuple<BundleCase, Place>> {
protected:
    static void SetUpTestSuite() { scratch_ = std::make_unique<ScratchDir>(); }
    static void TearDownTestSuite()
    {
        scratch_.reset();
        packed_.clear();
    }

    // The case's program packed, once for every place.
    static fs::path packed(const BundleCase& c)
    {
        auto known = packed_.find(c.label);
        if (known != packed_.end())
            return known->second;
        const fs::path output = *scratch_ / (std::string(c.label) + ".packed");
        std::vector<std::string> arguments{"pack", "--program", c.program, "-o", output.string(), "--level", "1", "-q"};
        arguments.insert(arguments.end(), c.pack_options.begin(), c.pack_options.end());
        RunResult r = run_zirven(arguments, *scratch_ / "tmp");
        EXPECT_EQ(r.status, 0) << r.err;
        packed_[c.label] = output;
        return output;
    }

    static std::vector<std::string> with_input(const std::vector<std::string>& arguments, const std::string& input)
    {
        std::vector<std::string> replaced;
        for (const std::string& argument : arguments)
            replaced.push_back(argument == INPUT_TOKEN ? input : argument);
        return replaced;
    }

    static std::unique_ptr<ScratchDir> scratch_;
    static std::map<std::string, fs::path> packed_;
    ScratchDir place_;
};

std::unique_ptr<ScratchDir> BundledProgram::scratch_;
std::map<std::string, fs::path> BundledProgram::packed_;

TEST_P(BundledProgram, RunsOnItsOwnLibraries)
{
    const auto& [c, place] = GetParam();
    if (access(c.program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not installed (make deps installs it)";
    if (std::optional<std::string> why = place_unavailable(place, place_, ZIRVEN_OLD_ROOT))
        GTEST_SKIP() << *why;
    fs::create_directories(*scratch_ / "tmp");
    const fs::path program = packed(c);
    ASSERT_TRUE(fs::exists(program));
    const fs::path input = place_ / "in.txt";
    write_file(input, "hello\n");

    RunResult r;
    if (place == Place::machine_with_library_path) {
        r = run_here(program, with_input(c.arguments, input.string()), c.runs, place_,
                     {{"LD_LIBRARY_PATH", MACHINE_LIBRARIES}});
    } else {
        const fs::path root = place == Place::empty_root ? place_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
        fs::create_directories(root);
        r = run(in_root(root, place == Place::empty_root, program, input, c.runs,
                        with_input(c.arguments, "/tmp/in.txt")),
                LAUNCH_DEADLINE);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
}

// The bundled loader finds each library at the first name it tries, cached
// (unpacking, then the copy in place) and per run: strace shows no lookup
// of a library below the bundle's directory that finds nothing, neither in
// the subdirectories that the loader tries before its search directories
// (docs/LIBRARY_LAYOUT.md) nor anywhere else.
class FirstTry : public BundledProgram {};

TEST_P(FirstTry, FindsEachLibraryAtTheFirstTry)
{
    const BundleCase& c = std::get<0>(GetParam());
    if (access(c.program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not installed (make deps installs it)";
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is not installed (make test installs it)";
    fs::create_directories(*scratch_ / "tmp");
    const fs::path program = packed(c);
    fs::create_directories(place_ / "tmp");
    static const std::regex failed_library(R"re(^\d*\s*[a-z0-9_]+\((?:[A-Z_]+, |\d+, )?"([^"]*/lib[^/"]*\.so[^/"]*)".*= -1 E)re");
    for (int i = 0; i < c.runs; ++i) {
        const fs::path trace = place_ / ("trace." + std::to_string(i));
        Launch launch = command({"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file", "-o",
                                 trace.string(), program.string()});
        launch.argv.insert(launch.argv.end(), c.arguments.begin(), c.arguments.end());
        launch.env["TMPDIR"] = (place_ / "tmp").string();
        launch.env["XDG_CACHE_HOME"] = (place_ / "cache").string();
        launch.env[TRACED_SANITIZER_VARIABLE] = TRACED_SANITIZER_OPTIONS;
        RunResult r = run(launch, LAUNCH_DEADLINE);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string missed;
        std::istringstream lines(read_file(trace));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            const bool in_bundle = line.find((place_ / "tmp").string()) != std::string::npos ||
                                   line.find((place_ / "cache").string()) != std::string::npos;
            if (in_bundle && std::regex_search(line, m, failed_library))
                missed += "\n  " + line;
        }
        EXPECT_TRUE(missed.empty()) << "run " << i << ": lookups of libraries that found nothing:" << missed;
    }
}

// The jq bundles stand for all: jq needs libjq, which needs libonig, found
// through libjq's own $ORIGIN.
std::vector<BundleCase> jq_cases()
{
    std::vector<BundleCase> cases;
    for (const BundleCase& c : bundle_cases())
        if (std::string(c.label).rfind("jq", 0) == 0)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Loader, FirstTry,
    testing::Combine(testing::ValuesIn(jq_cases()), testing::Values(Place::machine_with_library_path)),
    [](const testing::TestParamInfo<std::tuple<BundleCase, Place>>& info) {
        return std::string(std::get<0>(info.param).label);
    });

INSTANTIATE_TEST_SUITE_P(
    Places, BundledProgram,
    testing::Combine(testing::ValuesIn(bundle_cases()),
                     testing::Values(Place::machine_with_library_path, Place::empty_root, Place::old_root)),
    [](const testing::TestParamInfo<std::tuple<BundleCase, Place>>& info) {
        return std::string(std::get<0>(info.param).label) + "_" + place_name(std::get<1>(info.param));
    });

// The arm64 root: Debian's arm64 packages of the programs below and of
// every library they and the extension modules of Python's standard library
// need, fetched by apt-get download and unpacked by dpkg -x (which changes
// nothing on this machine), made once in the build tree; why it cannot be
// had, or nothing.
const char* const ARM64_PACKAGES[] = {
    "jq", "libjq1", "libonig5", "libc6", "libgcc-s1", "python3.11-minimal", "libpython3.11-minimal",
    "libpython3.11-stdlib", "libexpat1", "zlib1g", "libssl3", "libbz2-1.0", "libcrypt1", "libdb5.3", "libffi8",
    "liblzma5", "libncursesw6", "libnsl2", "libreadline8", "libsqlite3-0", "libtinfo6", "libtirpc3", "libuuid1",
    "libgssapi-krb5-2", "libkrb5-3", "libk5crypto3", "libkrb5support0", "libcom-err2", "libkeyutils1",
    "file", "libmagic1", "libmagic-mgc", "gawk", "libgmp10", "libmpfr6", "libsigsegv2"};

// Fetches the packages into debs, then unpacks each into root.
constexpr const char* MAKE_ARM64_ROOT_SCRIPT = R"sh(set -e
debs=$1 root=$2
shift 2
mkdir -p "$debs" "$root"
cd "$debs"
apt-get download "$@"
for deb in ./*.deb; do
    dpkg -x "$deb" "$root"
done)sh";

std::optional<std::string> arm64_root_unavailable()
{
    static std::optional<std::optional<std::string>> known;
    if (known)
        return *known;
    const fs::path root = ZIRVEN_ARM64_ROOT;
    // As for the Debian 11 root: one test process makes it, the others wait.
    const std::string lock_path = root.string() + ".lock";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        known = std::optional<std::string>("cannot lock " + lock_path + " to make the arm64 root");
        return *known;
    }
    // A root made before a program joined the table is made again.
    if (!fs::exists(root / "usr/bin/python3.11") || !fs::exists(root / "usr/bin/file") ||
        !fs::exists(root / "usr/bin/gawk")) {
        const fs::path making = root.string() + ".making";
        std::error_code ignored;
        fs::remove_all(making, ignored);
        std::vector<std::string> argv{"/bin/sh", "-c", MAKE_ARM64_ROOT_SCRIPT, "sh", (making / "debs").string(),
                                      (making / "root").string()};
        for (const char* package : ARM64_PACKAGES)
            argv.push_back(std::string(package) + ":arm64");
        RunResult made = run(command(argv), PACK_DEADLINE);
        if (made.status != 0 || !fs::exists(making / "root/usr/bin/python3.11") ||
            !fs::exists(making / "root/usr/bin/file") || !fs::exists(making / "root/usr/bin/gawk")) {
            close(lock);
            known = std::optional<std::string>("apt-get download and dpkg -x could not make the arm64 root (status " +
                                               std::to_string(made.status) + "): " + made.err.substr(0, 300));
            return *known;
        }
        fs::remove_all(root, ignored);  // what an interrupted run may have left
        fs::rename(making / "root", root);
        fs::remove_all(making, ignored);
    }
    close(lock);
    known = std::optional<std::string>();
    return *known;
}

constexpr const char* ROOT_TOKEN = "{ROOT}";

struct ForeignCase {
    const char* label;
    std::string program;                   // inside the arm64 root
    std::vector<std::string> pack_options; // {ROOT} becomes the root's path here
    std::vector<std::string> arguments;
    std::string expected;                  // what the output must hold
};

// The extension modules of the standard library bring libraries of their
// own; platform.machine() is the emulated machine's.
constexpr const char* ARM64_PYTHON_SCRIPT = R"py(import ctypes, json, platform, sqlite3, ssl, sys
print(platform.machine(), json.dumps([1]), bool(sqlite3.sqlite_version), ssl.OPENSSL_VERSION.split()[0],
      sys.prefix.startswith("/tmp/")))py";

const ForeignCase FOREIGN_CASES[] = {
    {"jq", "/usr/bin/jq", {}, {"-n", "-c", "[1,2]|add"}, "3\n"},
    {"python",
     "/usr/bin/python3.11",
     {"--add", std::string(ROOT_TOKEN) + "/usr/lib/python3.11:lib/python3.11", "--argv0", "entry"},
     {"-c", ARM64_PYTHON_SCRIPT},
     "aarch64 [1] True OpenSSL True\n"},
    // libmagic finds its database by a compiled-in list of paths: the
    // bundle of an aarch64 program carries it and points its copy at it.
    {"file", "/usr/bin/file", {}, {"-b", "/tmp/in.txt"}, "ASCII text\n"},
    // No recipe: the standard library found beside bin/, the extension
    // found by the path compiled into gawk, through the redirection
    // library's aarch64 build.
    {"python_without_add", "/usr/bin/python3.11", {}, {"-c", ARM64_PYTHON_SCRIPT}, "aarch64 [1] True OpenSSL True\n"},
    {"gawk_extension", "/usr/bin/gawk", {}, {"-l", "ordchr", "BEGIN { print ord(\"z\") }"}, "122\n"},
};

class BundledArm64Program : public testing::TestWithParam<ForeignCase> {
protected:
    ScratchDir scratch_;
};

// Packed here from the arm64 root with --root, run in an empty root: only
// the bundle's own aarch64 glibc and libraries are there.
TEST_P(BundledArm64Program, RunsInAnEmptyRootUnderEmulation)
{
    const ForeignCase& c = GetParam();
#if !defined(ZIRVEN_AARCH64_TEMPLATE) || !defined(ZIRVEN_STATIC_LAUNCHER)
    GTEST_SKIP() << "this build makes no static aarch64 template launcher";
#endif
    if (std::optional<std::string> why = aarch64_emulation_unavailable())
        GTEST_SKIP() << *why;
    if (std::optional<std::string> why = private_mounts_unavailable(scratch_))
        GTEST_SKIP() << *why;
    if (std::optional<std::string> why = arm64_root_unavailable())
        GTEST_SKIP() << *why;
    const fs::path output = scratch_ / "packed";
    std::vector<std::string> arguments{"pack", "--root", ZIRVEN_ARM64_ROOT, "--program", c.program,
                                       "-o", output.string(), "--level", "1", "-q"};
    for (std::string option : c.pack_options) {
        if (const std::size_t at = option.find(ROOT_TOKEN); at != std::string::npos)
            option.replace(at, std::string_view(ROOT_TOKEN).size(), ZIRVEN_ARM64_ROOT);
        arguments.push_back(option);
    }
    fs::create_directories(scratch_ / "tmp");
    RunResult packed = run_zirven(arguments, scratch_ / "tmp");
    ASSERT_EQ(packed.status, 0) << packed.err;
    RunResult listed = run_zirven({"list", output.string()}, scratch_ / "tmp");
    EXPECT_NE(listed.out.find("architecture: aarch64\n"), std::string::npos) << listed.out;

    const fs::path root = scratch_ / "root";
    fs::create_directories(root);
    write_file(scratch_ / "in.txt", "hello\n");
    RunResult r = run(in_root(root, true, output, scratch_ / "in.txt", 1, c.arguments), LAUNCH_DEADLINE * 4);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(FromDebianPackages, BundledArm64Program, testing::ValuesIn(FOREIGN_CASES), CaseLabel());

// The file of every shared object mapped into a running bundled program.
std::vector<std::string> mapped_objects(pid_t pid)
{
    std::vector<std::string> objects;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos || path.find("/bin/") != std::string::npos)
            objects.push_back(path);
    }
    return objects;
}

// LD_LIBRARY_PATH names the machine's libraries first: the bundle's DT_RPATH
// still wins for every object, and nothing of the machine is mapped. Per
// run, so that the program is the launcher's child.
TEST(BundledProgramMappings, HoldOnlyTheBundlesObjects)
{
    ScratchDir scratch;
    const fs::path output = scratch / "cancel.packed";
    RunResult packed = run_zirven(
        {"pack", "--program", ZIRVEN_CANCEL_REEXEC, "-o", output.string(), "-q", "--per-run"}, scratch);
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::create_directories(scratch / "tmp");
    Launch launch = command({output.string(), "--wait"});
    launch.env["LD_LIBRARY_PATH"] = MACHINE_LIBRARIES;
    launch.env["TMPDIR"] = (scratch / "tmp").string();
    Process launcher(launch);
    ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
    std::ifstream children("/proc/" + std::to_string(launcher.pid()) + "/task/" + std::to_string(launcher.pid()) +
                           "/children");
    pid_t program = 0;
    children >> program;
    std::vector<std::string> objects = mapped_objects(program);
    kill(program, SIGTERM);
    launcher.finish(LAUNCH_DEADLINE);
    const std::string inside = (scratch / "tmp").string() + "/";
    ASSERT_FALSE(objects.empty());
    bool loader = false, unwinder = false;
    for (const std::string& object : objects) {
        EXPECT_EQ(object.rfind(inside, 0), 0u) << object << " is not the bundle's";
        loader = loader || object.find("/lib/ld-linux-x86-64.so.2") != std::string::npos;
        unwinder = unwinder || object.find("/lib/libgcc_s.so.1") != std::string::npos;
    }
    EXPECT_TRUE(loader) << "the bundled loader is not mapped";
    EXPECT_TRUE(unwinder) << "glibc did not load the bundled libgcc_s.so.1 for the cancellation";
}

// --- The machine's LD_LIBRARY_PATH and LD_PRELOAD ------------------------------

struct HermeticCase {
    const char* label;
    bool aarch64;                       // built by the cross compiler, packed from the arm64 root, run under emulation
    std::vector<std::string> pack_options;
    int runs;                           // the cached mode runs twice: unpacking, then the copy in place
};

const HermeticCase HERMETIC_CASES[] = {
    {"X86_64PerRun", false, {"--per-run"}, 1},
    {"X86_64CachedByDefault", false, {}, 2},
    {"Aarch64PerRun", true, {"--per-run"}, 1},
    {"Aarch64CachedByDefault", true, {}, 2},
};

class HermeticBundle : public testing::TestWithParam<HermeticCase> {
protected:
    ScratchDir scratch_;
};

// A program that dlopens a library which only the machine has, by its
// soname, while LD_LIBRARY_PATH names the library's directory and LD_PRELOAD
// the library itself: the bundled loader finds nothing and maps nothing of
// the machine, and a machine program that the bundled one starts still gets
// both variables as they were (and, being of this machine, preloads the
// library).
TEST_P(HermeticBundle, TheMachinesLibraryPathAndPreloadNeverReachTheBundle)
{
    const HermeticCase& c = GetParam();
#ifndef ZIRVEN_STATIC_LAUNCHER
    GTEST_SKIP() << "launchers of this build are linked against its C library: LD_PRELOAD reaches the launcher itself";
#endif
    std::string compiler = "cc";
    if (c.aarch64) {
#ifndef ZIRVEN_AARCH64_TEMPLATE
        GTEST_SKIP() << "this build makes no aarch64 template launcher";
#endif
        compiler = "aarch64-linux-gnu-gcc";
        if (access("/usr/bin/aarch64-linux-gnu-gcc", X_OK) != 0)
            GTEST_SKIP() << "the aarch64 cross compiler is not installed (make deps installs it where it can)";
        if (std::optional<std::string> why = aarch64_emulation_unavailable())
            GTEST_SKIP() << *why;
        if (std::optional<std::string> why = arm64_root_unavailable())
            GTEST_SKIP() << *why;
    }
    const fs::path machine = scratch_ / "machine";
    const std::string soname = "libzirven-machine.so.1";
    const fs::path library = machine / soname;
    const fs::path app = scratch_ / "app";
    fs::create_directories(machine);
    fs::create_directories(app / "bin");
    std::optional<std::string> failure = build_elf_from(ZIRVEN_HERMETIC_PLUGIN_SOURCE, library, ElfKind::shared_object,
                                                        {"-Wl,-soname," + soname}, compiler);
    ASSERT_FALSE(failure) << *failure;
    failure = build_elf_from(ZIRVEN_HERMETIC_PROBE_SOURCE, app / "bin/probe", ElfKind::program, {}, compiler);
    ASSERT_FALSE(failure) << *failure;

    const fs::path output = scratch_ / "probe.packed";
    std::vector<std::string> arguments{"pack", app.string(), "--main", "bin/probe", "--bundle",
                                       "-o", output.string(), "--level", "1", "-q"};
    if (c.aarch64)
        arguments.insert(arguments.end(), {"--root", ZIRVEN_ARM64_ROOT});
    arguments.insert(arguments.end(), c.pack_options.begin(), c.pack_options.end());
    fs::create_directories(scratch_ / "tmp");
    RunResult packed = run_zirven(arguments, scratch_ / "tmp");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "") << "no warning about the loader";

    const std::string child_line = "child sees LD_LIBRARY_PATH=" + machine.string() + " LD_PRELOAD=" + library.string();
    // An aarch64 library is no use to the machine's shell (its loader says
    // so on standard error and goes on).
    const std::string expected = "dlopen " + soname + ": not found\nforeign mappings: 0\n" +
                                 (c.aarch64 ? "" : "machine library loaded\n") + child_line + "\n";
    for (int i = 0; i < c.runs; ++i) {
        Launch launch = command({output.string(), soname, "/bin/sh", "-c",
                                 "echo \"child sees LD_LIBRARY_PATH=$LD_LIBRARY_PATH LD_PRELOAD=$LD_PRELOAD\""});
        launch.env["LD_LIBRARY_PATH"] = machine.string();
        launch.env["LD_PRELOAD"] = library.string();
        launch.env["TMPDIR"] = (scratch_ / "tmp").string();
        launch.env["XDG_CACHE_HOME"] = (scratch_ / "cache").string();
        RunResult r = run(launch, LAUNCH_DEADLINE * (c.aarch64 ? 4 : 1));
        EXPECT_EQ(r.status, 0) << "run " << i + 1 << ": " << r.err;
        EXPECT_EQ(r.out, expected) << "run " << i + 1 << ", standard error: " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, HermeticBundle, testing::ValuesIn(HERMETIC_CASES), CaseLabel());

} // namespace
} // namespace zirven_test
