// The tool as one file per machine, as a user gets it: copied alone into a
// root that holds nothing of this machine (an empty one, and a Debian 11
// one with its older glibc), where it starts in the cached mode, packs an
// application directory, bundles a program with --program (with the
// patchelf it carries), runs both per run and cached, lists, verifies,
// extracts and cleans. zirven-aarch64 does the same under emulation. A
// program bundled in the Debian 11 root is byte for byte the one that the
// tool of this build makes from the same root.
#include "support/cases.hpp"
#include "support/emulation.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/roots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;
using namespace std::chrono_literals;

// Every step's output follows a "== step" line; set -e ends the run at the
// first step that fails, so "== done" means that all of them passed. The
// tool and the packed files run with only HOME, TMPDIR and PATH set.
constexpr const char* IN_ROOT_SCRIPT = R"sh(set -eu
root=$1 kind=$2 tool=$3 probe=$4 source=$5 out=$6 program=$7
shift 7
if [ "$kind" = empty ]; then
    mount -t tmpfs -o size=1g,mode=0755 none "$root"
    mkdir "$root/etc" "$root/mnt"
    echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
fi
mkdir -p "$root/proc" "$root/dev" "$root/tmp" "$root/root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o size=1g,mode=1777 none "$root/tmp"
mount -t tmpfs -o mode=0700 none "$root/root"
mount --bind "$out" "$root/mnt"
root_option=
if [ -n "$source" ]; then
    mkdir "$root/source"
    mount --rbind "$source" "$root/source"
    root_option="--root /source"
fi
cp "$tool" "$root/tmp/zirven"
mkdir "$root/tmp/app"
cp "$probe" "$root/tmp/app/main"
inside() { env -i HOME=/root TMPDIR=/tmp PATH=/usr/bin:/bin PROBE=args /usr/sbin/chroot "$root" "$@"; }
z() { inside /tmp/zirven "$@"; }
echo "== version"
z --version
echo "== cached copies"
ls "$root/root/.cache/zirven"
echo "== application directory"
z pack /tmp/app --main main -o /tmp/app.packed --level 1 -q
inside /tmp/app.packed one
echo "== bundle per run"
z pack $root_option --program "$program" -o /tmp/per-run --extract-to '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}' \
    --level 1 -q
inside /tmp/per-run "$@"
echo "== bundle cached"
z pack $root_option --program "$program" -o /tmp/cached --cache --level 1 -q
inside /tmp/cached "$@"
inside /tmp/cached "$@"
echo "== list"
z list /tmp/cached
echo "== verify"
z verify /tmp/per-run
echo "== extract"
z extract /tmp/per-run /tmp/extracted
ls "$root/tmp/extracted/bin"
echo "== clean"
z clean --cache --all
ls "$root/root/.cache/zirven"
z --version > /dev/null
cp "$root/tmp/per-run" "$out/per-run"
echo "== done")sh";

struct ReleaseCase {
    const char* label;
    const char* file;         // in the release directory
    const char* machine;      // as --version names it
    bool empty_root;          // else the Debian 11 root
    std::string probe;        // a static program of the machine: the application's main
    std::string source;       // a root to bundle from (--root), or empty: the root it runs in
    std::string program;      // to bundle, with the arguments below
    std::vector<std::string> arguments;
    std::string expected;     // what each run of the bundle prints
};

std::vector<ReleaseCase> release_cases()
{
    std::vector<ReleaseCase> cases = {
        {"x86_64EmptyRoot", "zirven-x86_64", "x86_64", true, ZIRVEN_STATIC_PROBE, "/", "/usr/bin/jq",
         {"-n", "-c", "[1,2]|add"}, "3\n"},
        {"x86_64Debian11Root", "zirven-x86_64", "x86_64", false, ZIRVEN_STATIC_PROBE, "", "/bin/ls", {"/tmp/app"},
         "main\n"},
    };
#ifdef ZIRVEN_AARCH64_PROBE
    // Debian's arm64 patchelf, from the root that make release fetched.
    cases.push_back({"aarch64EmptyRoot", "zirven-aarch64", "aarch64", true, ZIRVEN_AARCH64_PROBE,
                     std::string(ZIRVEN_RELEASE_WORK_DIR) + "/arm64-root", "/usr/bin/patchelf", {"--version"},
                     "patchelf 0."});
#endif
    return cases;
}

// The text of step in the script's output.
std::string step(const std::string& out, const std::string& name)
{
    const std::string heading = "== " + name + "\n";
    const std::size_t at = out.find(heading);
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + heading.size();
    return out.substr(begin, out.find("\n== ", begin) - begin + 1);
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class OneFileTool : public testing::TestWithParam<ReleaseCase> {
protected:
    ScratchDir scratch_;
};

TEST_P(OneFileTool, PacksRunsAndInspectsWhereNothingOfThisMachineIs)
{
    const ReleaseCase& c = GetParam();
    const fs::path tool = fs::path(ZIRVEN_RELEASE_DIR) / c.file;
    if (!fs::exists(tool)) {
        const char* all = std::getenv("ZIRVEN_ALL_PARTS");
        if (all != nullptr && std::string(all) == "1")
            FAIL() << tool << " is missing: make test makes it (make release)";
        GTEST_SKIP() << tool << " is missing: make release makes it";
    }
    if (std::string(c.machine) == "aarch64")
        if (std::optional<std::string> why = aarch64_emulation_unavailable())
            GTEST_SKIP() << *why;
    if (std::optional<std::string> why = private_mounts_unavailable(scratch_))
        GTEST_SKIP() << *why;
    if (!c.empty_root)
        if (std::optional<std::string> why = debian11_root_unavailable(ZIRVEN_OLD_ROOT))
            GTEST_SKIP() << *why;

    const fs::path root = c.empty_root ? scratch_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
    const fs::path out = scratch_ / "out";
    fs::create_directories(root);
    fs::create_directories(out);
    Launch launch = command({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", IN_ROOT_SCRIPT,
                             "sh", root.string(), c.empty_root ? "empty" : "old", tool.string(), c.probe, c.source,
                             out.string(), c.program});
    launch.argv.insert(launch.argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult r = run(launch, 600s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("== done\n"), std::string::npos) << r.out << r.err;

    // Started from its cached copy, with the parts it carries.
    const std::string copy = "/root/.cache/zirven/" + std::string(c.file) + "-";
    const std::string version = step(r.out, "version");
    EXPECT_NE(version.find("(" + std::string(c.machine) + ")\ntool: " + copy), std::string::npos) << version;
    for (const char* part : {"/lib/zirven/zirven-launcher-template\n", "/lib/zirven/zirven-launcher-template-aarch64\n",
                             "/bin/patchelf\n"})
        EXPECT_NE(version.find(part), std::string::npos) << part << " missing from:\n" << version;
    EXPECT_EQ(count(version, copy), 4u) << version;
    EXPECT_EQ(step(r.out, "cached copies").rfind(std::string(c.file) + "-", 0), 0u) << r.out;

    EXPECT_NE(step(r.out, "application directory").find("argv[1]=one\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(step(r.out, "bundle per run"), c.expected), 1u) << r.out;
    EXPECT_EQ(count(step(r.out, "bundle cached"), c.expected), 2u) << r.out;
    const std::string program = fs::path(c.program).filename().string();
    EXPECT_NE(step(r.out, "list").find("  bin/" + program + "  (rewritten: interpreter, rpath)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(step(r.out, "extract").find(program + "\n"), std::string::npos) << r.out;
    // The bundle's copy goes; the tool's own, in use, stays.
    const std::string cleaned = "\n" + step(r.out, "clean");
    EXPECT_NE(cleaned.find("\n" + std::string(c.file) + "-"), std::string::npos) << cleaned;
    EXPECT_EQ(cleaned.find("\ncached-"), std::string::npos) << cleaned;

    if (!c.empty_root) {
        // Reproducible: the same bundle as this build's tool makes from that root.
        const fs::path here = scratch_ / "here";
        RunResult packed = run_zirven({"pack", "--root", root.string(), "--program", c.program, "-o", here.string(),
                                       "--extract-to", "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}", "--level", "1", "-q"},
                                      scratch_);
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_TRUE(read_file(here) == read_file(out / "per-run"))
            << "the one-file tool's bundle differs from this build's tool's";
    }
}

// The release is the same bytes for the same commit wherever the checkout
// lies: nothing in it, the launcher or any file it carries, names the source
// or the build tree. Cheaper than building twice, and it names the file
// that would differ. The release directory holds the deliverables alone.
TEST(Release, NamesNoPathOfTheBuildAndHoldsOnlyTheDeliverables)
{
    const fs::path release = ZIRVEN_RELEASE_DIR;
    if (!fs::exists(release / "zirven-x86_64"))
        GTEST_SKIP() << "make release makes " << release;
    for (const std::string& name : list_dir(release))
        EXPECT_TRUE(name == "zirven-x86_64" || name == "zirven-aarch64") << name << " lies among the deliverables";
    ScratchDir scratch;
    const std::string trees[] = {ZIRVEN_SOURCE_DIR, ZIRVEN_BINARY_DIR};
    for (const std::string& name : list_dir(release)) {
        const fs::path unpacked = scratch / name;
        RunResult extracted = run_zirven({"extract", (release / name).string(), unpacked.string(), "-q"}, scratch);
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        std::vector<fs::path> files{release / name};
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(unpacked))
            if (entry.is_regular_file() && !entry.is_symlink())
                files.push_back(entry.path());
        for (const fs::path& file : files) {
            const std::string bytes = read_file(file);
            for (const std::string& tree : trees)
                EXPECT_EQ(bytes.find(tree), std::string::npos) << file << " names " << tree;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Release, OneFileTool, testing::ValuesIn(release_cases()), CaseLabel());

} // namespace
} // namespace zirven_test
