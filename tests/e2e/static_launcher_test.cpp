// The launcher as the build ships it, read from its file and started where
// the machine has no C library at all.
#include "support/fault.hpp"
#include "support/probe_test.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace zirven_test {
namespace {

std::string tool_output(const std::vector<std::string>& argv)
{
    RunResult r = run(command(argv));
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
}

// What readelf -l -d shows of every template's hardening: a stack that is not
// executable, full RELRO, no text relocations.
void expect_segments_hardened(const std::string& headers)
{
    std::smatch stack;
    ASSERT_TRUE(std::regex_search(headers, stack, std::regex(R"(GNU_STACK(\s+\S+){5}\s+(\S+))"))) << headers;
    EXPECT_EQ(stack[2].str(), "RW") << "the stack must not be executable";
    EXPECT_NE(headers.find("GNU_RELRO"), std::string::npos) << headers;
    EXPECT_NE(headers.find("BIND_NOW"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("TEXTREL"), std::string::npos) << headers;
}

// The hardening that the template launcher carries, as the file says it.
TEST(ShippedLauncher, KeepsItsHardening)
{
    std::string headers = tool_output({"/usr/bin/readelf", "-l", "-d", "-W", ZIRVEN_LAUNCHER_TEMPLATE});
    expect_segments_hardened(headers);

    // The template is stripped; the launcher that the build step makes from
    // the same objects still has its symbols and shows how it was compiled.
    std::string symbols = tool_output({"/usr/bin/nm", ZIRVEN_BUILT_LAUNCHER});
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
    std::string main_code =
        tool_output({"/usr/bin/objdump", "-d", "--no-show-raw-insn", "--disassemble=main", ZIRVEN_BUILT_LAUNCHER});
    std::smatch first;
    ASSERT_TRUE(std::regex_search(main_code, first, std::regex(R"(<main>:\n\s*[0-9a-f]+:\s*(\S+))"))) << main_code;
    EXPECT_EQ(first[1].str(), "endbr64") << "main is no landing pad for indirect branches (-fcf-protection)";
}

#ifdef ZIRVEN_AARCH64_TEMPLATE
// The same for aarch64, whose counterpart of the landing pads is branch
// target identification with return address signing
// (-mbranch-protection=standard); its segments are aligned for 64K pages,
// the largest that aarch64 kernels use.
TEST(ShippedLauncher, Aarch64TemplateKeepsItsHardening)
{
    std::string headers = tool_output({"/usr/bin/readelf", "-h", "-l", "-d", "-W", ZIRVEN_AARCH64_TEMPLATE});
    EXPECT_NE(headers.find("AArch64"), std::string::npos) << headers;
    EXPECT_NE(headers.find("DYN (Position-Independent Executable file)"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("(NEEDED)"), std::string::npos) << headers;
    expect_segments_hardened(headers);
    std::istringstream lines(headers);
    int loads = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("  LOAD ") == std::string::npos)
            continue;
        ++loads;
        EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), "0x10000") << line;
    }
    EXPECT_GE(loads, 3) << headers;

    std::string code = tool_output({"/usr/bin/aarch64-linux-gnu-objdump", "-d", "--no-show-raw-insn",
                                    ZIRVEN_AARCH64_TEMPLATE});
    EXPECT_NE(code.find("paciasp"), std::string::npos) << "no return address signing";
    EXPECT_TRUE(std::regex_search(code, std::regex(R"(\sbti\s+c)"))) << "no branch target landing pads";
}
#endif

class RunningLauncher : public ProbeTest {};

// The data that relocation writes (GOT, .data.rel.ro) is read-only by the
// time the application runs, in the static build as in a dynamic one.
TEST_F(RunningLauncher, HasItsRelocatedDataReadOnly)
{
    fs::path packed = pack(probe_app());
    std::string headers = tool_output({"/usr/bin/readelf", "-l", "-W", packed.string()});
    std::smatch relro;
    ASSERT_TRUE(std::regex_search(headers, relro, std::regex(R"(GNU_RELRO\s+\S+\s+0x([0-9a-f]+))"))) << headers;
    const unsigned long long relro_address = std::stoull(relro[1].str(), nullptr, 16);

    Process launcher(launch_of(packed, "ready,pause"));
    ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
    std::ifstream maps("/proc/" + std::to_string(launcher.pid()) + "/maps");
    std::optional<unsigned long long> base;
    std::string protection_at_relro;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (path != packed.string())
            continue;
        unsigned long long from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        unsigned long long to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (!base && offset == "00000000")
            base = from;
        if (base && from <= *base + relro_address && *base + relro_address < to)
            protection_at_relro = permissions;
    }
    kill(launcher.pid(), SIGTERM);
    RunResult ended = launcher.finish(LAUNCH_DEADLINE);
    EXPECT_FALSE(ended.timed_out);
    ASSERT_TRUE(base.has_value()) << "the launcher's file is not mapped";
    EXPECT_EQ(protection_at_relro, "r--p");
}

#ifdef ZIRVEN_STATIC_LAUNCHER

// A packed static application (the probe, linked statically) in a launcher
// of this build, started where no C library can be loaded.
class WithoutCLibrary : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (std::optional<std::string> why = private_mounts_unavailable(root_))
            GTEST_SKIP() << *why;
        fs::create_directories(root_ / "static-app");
        fs::copy_file(ZIRVEN_STATIC_PROBE, root_ / "static-app" / "probe");
        packed_ = pack(root_ / "static-app", "static-packed");
    }

    // sh -c script, inside a private mount namespace, with arguments.
    RunResult in_private_mounts(const std::string& script, const std::vector<std::string>& arguments)
    {
        Launch launch =
            command({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"});
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.env["PROBE"] = "args,exit:7";
        launch.env["TMPDIR"] = std::nullopt;
        return run(launch, LAUNCH_DEADLINE);
    }

    fs::path packed_;
};

TEST_F(WithoutCLibrary, StartsInARootHoldingOnlyItselfProcAndTmp)
{
    const fs::path new_root = root_ / "root";
    fs::create_directories(new_root);
    RunResult r = in_private_mounts(
        R"sh(set -e
mount -t tmpfs -o size=32m,mode=0755 none "$1"
mkdir "$1/proc" "$1/tmp"
cp "$2" "$1/packed"
mount -t proc proc "$1/proc"
status=0
/usr/sbin/chroot "$1" /packed one "two words" || status=$?
echo "root: $(ls -A "$1" | tr '\n' ' ')"
echo "tmp: $(ls -A "$1/tmp")"
exit $status)sh",
        {new_root.string(), packed_.string()});
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_NE(r.out.find("argc=3\nargv[0]=/packed\nargv[1]=one\nargv[2]=two words\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root: packed proc tmp \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tmp: \n"), std::string::npos) << "the extraction directory was left: " << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(WithoutCLibrary, StartsWithTheSystemsLibraryDirectoriesHidden)
{
    Launch launch = command({"/usr/bin/unshare", "-m", "--propagation", "private", ZIRVEN_HIDE_THEN_EXEC});
    for (const char* dir : {"/lib", "/lib64", "/lib32", "/libx32", "/usr/lib", "/usr/lib64", "/usr/lib32",
                            "/usr/libx32", "/usr/local/lib"})
        launch.argv.push_back(dir);
    launch.argv.insert(launch.argv.end(), {"--", packed_.string(), "one"});
    launch.env["PROBE"] = "args,exit:7";
    launch.env["TMPDIR"] = tmp_.string();
    RunResult r = run(launch, LAUNCH_DEADLINE);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_NE(r.out.find("argc=2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tmp_is_empty());
}

#endif

} // namespace
} // namespace zirven_test
