// zirven pack --program and --bundle as the tool sees them: what it collects
// and why, how it rewrites the objects it packs, what it refuses, and what
// zirven list shows of a bundle. The programs are this machine's own.
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/files.hpp"
#include "support/probe_test.hpp"
#include "support/process.hpp"
#include "support/roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

constexpr const char* JQ = "/usr/bin/jq";
constexpr const char* AARCH64_COMPILER = "/usr/bin/aarch64-linux-gnu-gcc";

class BundleTool : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(JQ, X_OK) != 0 || access("/usr/bin/patchelf", X_OK) != 0)
            GTEST_SKIP() << "jq or patchelf is not installed (make deps and make test install them)";
        fs::create_directories(tmp_);
    }

    RunResult zirven(const std::vector<std::string>& arguments) { return run_zirven(arguments, tmp_); }

    // Runs a packed file with its per-run directory and its cached copy (a
    // bundle's default) both below tmp_.
    RunResult run_packed(const std::vector<std::string>& argv)
    {
        return run(argv, {{"TMPDIR", tmp_.string()}, {"XDG_CACHE_HOME", (tmp_ / "cache").string()}});
    }

    // The file that a packed launcher carries at name, unpacked by zirven extract.
    fs::path extracted(const fs::path& packed, const std::string& name)
    {
        const fs::path into = scratch_ / "extracted";
        if (!fs::exists(into)) {
            RunResult r = zirven({"extract", packed.string(), into.string()});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return into / name;
    }

    ScratchDir scratch_;
    const fs::path tmp_ = scratch_ / "tmp";
    const fs::path output_ = scratch_ / "packed";
};

std::string readelf(const std::vector<std::string>& options, const fs::path& file)
{
    std::vector<std::string> argv{"/usr/bin/readelf", "-W"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    RunResult r = run(command(argv));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The bytes of the PT_INTERP segment of file.
std::string interpreter_segment(const fs::path& file)
{
    const std::string bytes = read_file(file);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_INTERP)
            return bytes.substr(segment.p_offset, segment.p_filesz);
    }
    return {};
}

// What zirven extract leaves in an interpreter slot: the loader's absolute
// name in the directory that extracted() unpacks into, NUL-padded to the
// 4096 bytes that pack reserves.
std::string filled_slot(const fs::path& scratch)
{
    const std::string loader = (scratch / "extracted" / "lib/ld-linux-x86-64.so.2").string();
    return loader + std::string(4096 - loader.size(), '\0');
}

// What --dry-run says, line by line: each object, where it comes from and
// why; nothing is written.
TEST_F(BundleTool, DryRunNamesEachObjectItsSourceAndItsReason)
{
    RunResult r = zirven({"pack", "--program", JQ, "-o", output_.string(), "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"bin/jq  <- /usr/bin/jq  (program)\n",
                             "lib/ld-linux-x86-64.so.2  <- /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2  (loader (PT_INTERP "
                             "/lib64/ld-linux-x86-64.so.2))\n",
                             "lib/libc.so.6  <- /usr/lib/x86_64-linux-gnu/libc.so.6  (needed by bin/jq (the loader's glibc build))\n",
                             "lib/libonig.so.5  <- ", "(needed by lib/libjq.so.1 (", "lib/libgcc_s.so.1  <- ",
                             "(needed by glibc (for thread cancellation and unwinding)",
                             "7 entries\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from:\n" << r.out;
    // jq carries no compiled-in path: nothing for the redirection library
    // to lead anywhere, and its loader gives the program the environment back.
    EXPECT_EQ(r.out.find("libzirven-redirect"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("glibc-hwcaps"), std::string::npos) << r.out;
    // This machine's libc holds dlsym: nothing needs libdl.
    EXPECT_EQ(r.out.find("libdl.so.2"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a staging directory was made";
}

// The redirection library takes dlsym from libdl.so.2 where glibc keeps it
// there (before 2.34, Debian 11's 2.31) and from libc.so.6 where it holds it
// (this machine's): libdl comes along, and is loaded at every start, only
// for the first. Either way the extracted program starts, which it could not
// with dlsym unresolved (the library binds every symbol at load).
TEST_F(BundleTool, RedirectionLibraryNeedsLibdlOnlyWhereGlibcKeepsDlsymThere)
{
    struct Root {
        std::string root;  // empty: this machine
        bool libdl;
    };
    for (const Root& root : {Root{"", false}, Root{ZIRVEN_OLD_ROOT, true}}) {
        SCOPED_TRACE(root.root.empty() ? "this machine" : root.root);
        if (!root.root.empty())
            if (std::optional<std::string> why = debian11_root_unavailable(root.root)) {
                std::cout << "skipped: " << *why << "\n";
                continue;
            }
        fs::remove_all(scratch_ / "extracted");
        std::vector<std::string> arguments{"pack", "--program", "/usr/bin/env", "-o", output_.string(), "--level", "1",
                                           "-q"};
        if (!root.root.empty())
            arguments.insert(arguments.begin() + 1, {"--root", root.root});
        RunResult r = zirven(arguments);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string needs = readelf({"-d"}, extracted(output_, "lib/libzirven-redirect.so"));
        EXPECT_EQ(needs.find("[libdl.so.2]") != std::string::npos, root.libdl) << needs;
        EXPECT_EQ(fs::exists(extracted(output_, "lib/libdl.so.2")), root.libdl);
        RunResult ran = run(command({extracted(output_, "bin/env").string(), "ZIRVEN_SEEN=1"}));
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("ZIRVEN_SEEN=1\n"), std::string::npos) << ran.out;
    }
}

// Every packed object gets a DT_RPATH (never a RUNPATH, which would not
// cover the libraries' own needs) relative to $ORIGIN, and the program an
// interpreter slot of 4096 bytes, which extract fills as the launcher does.
TEST_F(BundleTool, RewritesSearchPathsAndReservesTheInterpreterSlot)
{
    RunResult r = zirven({"pack", "--program", JQ, "-o", output_.string(), "--level", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Expected {
        const char* name;
        const char* rpath;
    };
    for (const Expected& e : {Expected{"bin/jq", "[$ORIGIN/../lib]"}, Expected{"lib/libjq.so.1", "[$ORIGIN]"},
                              Expected{"lib/libonig.so.5", "[$ORIGIN]"}}) {
        const std::string dynamic = readelf({"-d"}, extracted(output_, e.name));
        EXPECT_NE(dynamic.find(std::string("(RPATH)") + "              Library rpath: " + e.rpath),
                  std::string::npos)
            << e.name << ":\n" << dynamic;
        EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << e.name << ":\n" << dynamic;
    }
    EXPECT_EQ(interpreter_segment(extracted(output_, "bin/jq")), filled_slot(scratch_));
    // jq imports no iconv_open and carries no gconv modules; its libc still
    // reads no GCONV_PATH, which would map the machine's modules (or
    // anybody's) for a conversion reached through dlsym or a locale.
    const std::string libc = read_file(extracted(output_, "lib/libc.so.6"));
    EXPECT_EQ(libc.find(std::string("GCONV_PATH") + '\0'), std::string::npos);
    EXPECT_NE(libc.find(std::string("ZIRVEN_GCV") + '\0'), std::string::npos);
    RunResult list = zirven({"list", output_.string()});
    // A bundle's program gets its own path as argv[0] unless told otherwise.
    EXPECT_NE(list.out.find("argv0: entry (the program's own path in the extraction directory)\n"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("bundled glibc 2."), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(", needed up to GLIBC_2."), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(", kernel 3.2.0 or newer\n"), std::string::npos) << list.out;
}

// A program that imports iconv_open gets glibc's gconv modules, and its libc
// reads their place from a variable of the bundle's own, so that a machine
// program it starts never gets them.
TEST_F(BundleTool, CarriesGconvModulesUnderAVariableOfItsOwn)
{
    RunResult r = zirven({"pack", "--program", "/usr/bin/iconv", "-o", output_.string(), "--level", "1", "-q",
                          "--argv0", "packed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(extracted(output_, "lib/gconv/IBM037.so")));
    const std::string libc = read_file(extracted(output_, "lib/libc.so.6"));
    EXPECT_EQ(libc.find(std::string("GCONV_PATH") + '\0'), std::string::npos);
    EXPECT_NE(libc.find(std::string("ZIRVEN_GCV") + '\0'), std::string::npos);
    RunResult list = zirven({"list", output_.string()});
    EXPECT_EQ(list.out.find("argv0:"), std::string::npos) << list.out;
}

// --no-gconv: no modules, and the bundled libc still never reads the
// machine's, whatever GCONV_PATH says: only glibc's built-in conversions work.
TEST_F(BundleTool, LeavesOutGconvModulesAndKeepsTheMachinesAway)
{
    RunResult r = zirven({"pack", "--program", "/usr/bin/iconv", "--no-gconv", "-o", output_.string(), "--level",
                          "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zirven: warning: gconv modules left out (--no-gconv): 'bin/iconv' imports iconv_open"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(extracted(output_, "lib/gconv")));
    const std::string libc = read_file(extracted(output_, "lib/libc.so.6"));
    EXPECT_EQ(libc.find(std::string("GCONV_PATH") + '\0'), std::string::npos);
    const fs::path input = scratch_ / "in.txt";
    write_file(input, "abc\n");
    struct Conversion {
        const char* to;
        bool works;
    };
    for (const Conversion c : {Conversion{"UCS-2", true}, Conversion{"IBM037", false}}) {
        Launch launch = command({output_.string(), "-f", "UTF-8", "-t", c.to, input.string()});
        launch.env["TMPDIR"] = tmp_.string();
        launch.env["GCONV_PATH"] = "/usr/lib/x86_64-linux-gnu/gconv";
        RunResult ran = run(launch);
        EXPECT_EQ(ran.status == 0, c.works) << c.to << ": " << ran.err;
    }
}

// --add-as-is carries files byte for byte, ELF files too, which then bring
// no libraries; zirven list says what the bundling rewrote and what not.
TEST_F(BundleTool, CarriesAsItIsWhatItIsToldAndListShowsWhatWasRewritten)
{
    if (access("/usr/bin/patchelf", R_OK) != 0)
        GTEST_SKIP() << "patchelf is not installed";
    const fs::path tree = scratch_ / "tree";
    fs::create_directories(tree);
    fs::copy_file("/usr/bin/patchelf", tree / "patchelf");  // needs libstdc++, which jq does not
    write_file(tree / "note.txt", "as it is\n");
    RunResult r = zirven({"pack", "--program", JQ, "--add-as-is", tree.string() + ":extra", "--add-as-is",
                          std::string(JQ) + ":extra/jq", "-o", output_.string(), "--level", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(extracted(output_, "extra/patchelf")), read_file("/usr/bin/patchelf"));
    EXPECT_EQ(read_file(extracted(output_, "extra/jq")), read_file(JQ));
    EXPECT_FALSE(fs::exists(extracted(output_, "lib/libstdc++.so.6")));
    RunResult list = zirven({"list", output_.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* line : {"  bin/jq  (rewritten: interpreter, rpath)\n", "  lib/libjq.so.1  (rewritten: rpath)\n",
                             "  lib/libc.so.6  (rewritten: rpath, sealed)\n", "  lib/ld-linux-x86-64.so.2  (rewritten: sealed)\n",
                             "  extra/jq\n", "  extra/patchelf\n", "  extra/note.txt\n"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << " missing from:\n" << list.out;
}

// The patchelf beside the tool's own executable comes first (the one-file
// tool carries its own there), then PATH's; --version names the one used.
TEST_F(BundleTool, RunsThePatchelfBesideItselfFirst)
{
    const fs::path bin = scratch_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(ZIRVEN_TOOL, bin / "zirven");
    // The template and the redirection library, where an installed tool
    // has them.
    fs::create_directories(scratch_ / "lib/zirven");
    for (const char* file : {"zirven-launcher-template", "libzirven-redirect-x86_64.so"})
        fs::copy_file(fs::path(ZIRVEN_LAUNCHER_TEMPLATE).parent_path() / file, scratch_ / "lib/zirven" / file);
    const fs::path used = scratch_ / "used";
    write_file(bin / "patchelf", "#!/bin/sh\necho yes > '" + used.string() + "'\nexec /usr/bin/patchelf \"$@\"\n", 0755);
    Launch version = command({(bin / "zirven").string(), "--version"});
    RunResult shown = run(version);
    EXPECT_NE(shown.out.find("\ntool: " + (bin / "zirven").string() + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\npatchelf: " + (bin / "patchelf").string() + "\n"), std::string::npos) << shown.out;
    Launch pack = command({(bin / "zirven").string(), "pack", "--program", JQ, "-o", output_.string(), "--level", "1",
                           "-q"});
    pack.env["TMPDIR"] = tmp_.string();
    RunResult packed = run(pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(read_file(used), "yes\n");

    fs::remove(bin / "patchelf");
    version.env["PATH"] = (scratch_ / "nothing").string();
    shown = run(version);
    EXPECT_NE(shown.out.find("\npatchelf: none found (bundling needs it: Debian package patchelf)"), std::string::npos)
        << shown.out;
}

// An application directory with --bundle: every ELF program in it gets an
// interpreter slot and the libraries land in lib/, beside its own files,
// which are carried unchanged; each program runs from the packed file.
TEST_F(BundleTool, BundlesEveryProgramOfAnApplicationDirectory)
{
    const fs::path app = scratch_ / "app";
    fs::create_directories(app / "bin");
    fs::copy_file(JQ, app / "bin" / "jq");
    fs::copy_file("/usr/bin/getent", app / "bin" / "getent");
    write_file(app / "share" / "note.txt", "carried as it is\n");
    RunResult r = zirven({"pack", app.string(), "--main", "bin/getent", "--bundle", "-o", output_.string(), "--level",
                          "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* program : {"bin/jq", "bin/getent"})
        EXPECT_EQ(interpreter_segment(extracted(output_, program)), filled_slot(scratch_)) << program;
    EXPECT_TRUE(fs::exists(extracted(output_, "lib/libjq.so.1")));
    EXPECT_EQ(read_file(extracted(output_, "share/note.txt")), "carried as it is\n");
    RunResult ran = run_packed({output_.string(), "passwd", "root"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("root:x:0:0:", 0), 0u) << ran.out;
}

// --root: an aarch64 program and its library in a root made here (the
// cross compiler's glibc, a library and a program that it builds), whose
// loader is reached through a link with an absolute target. This machine has
// an aarch64 glibc of its own at that target (libc6:arm64), so a link
// followed outside the root would show in the plan.
TEST_F(BundleTool, FindsEverythingInsideTheRootOfAnotherMachine)
{
    const fs::path cross_glibc = "/usr/aarch64-linux-gnu/lib";
    if (!fs::exists(cross_glibc / "libc.so.6") || access(AARCH64_COMPILER, X_OK) != 0)
        GTEST_SKIP() << "the aarch64 cross compiler is not installed (make deps installs it where it can)";
    const fs::path root = fs::canonical(scratch_.path()) / "root";
    const fs::path glibc = root / "lib/aarch64-linux-gnu";
    fs::create_directories(glibc);
    for (const char* file : {"ld-linux-aarch64.so.1", "libc.so.6", "libgcc_s.so.1", "libdl.so.2"})
        fs::copy_file(cross_glibc / file, glibc / file);
    fs::create_symlink("/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1", root / "lib/ld-linux-aarch64.so.1");
    const fs::path library = root / "usr/lib/aarch64-linux-gnu/libfixture.so.1";
    fs::create_directories(library.parent_path());
    fs::create_directories(root / "usr/bin");
    for (const auto& [output, kind, options] :
         {std::tuple{library, ElfKind::shared_object, std::vector<std::string>{"-Wl,-soname,libfixture.so.1"}},
          std::tuple{root / "usr/bin/prog", ElfKind::program,
                     std::vector<std::string>{"-Wl,--no-as-needed", library.string()}}}) {
        std::optional<std::string> failure = build_elf(output, kind, options, AARCH64_COMPILER);
        ASSERT_FALSE(failure) << *failure;
    }

    RunResult r = zirven({"pack", "--root", root.string(), "--program", "/usr/bin/prog", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string in_root = root.string();
    for (const std::string& line :
         {"bin/prog  <- " + in_root + "/usr/bin/prog  (program)\n",
          "lib/ld-linux-aarch64.so.1  <- " + in_root +
              "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1  (loader (PT_INTERP /lib/ld-linux-aarch64.so.1))\n",
          "lib/libfixture.so.1  <- " + in_root +
              "/usr/lib/aarch64-linux-gnu/libfixture.so.1  (needed by bin/prog (default directory))\n",
          "lib/libc.so.6  <- " + in_root + "/lib/aarch64-linux-gnu/libc.so.6  (needed by bin/prog (the loader's glibc build))\n",
          "lib/libgcc_s.so.1  <- " + in_root + "/lib/aarch64-linux-gnu/libgcc_s.so.1  ",
          std::string("5 entries\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from:\n" << r.out;

    // Packed, the program gets the bundle's DT_RPATH and the aarch64 launcher.
#ifndef ZIRVEN_AARCH64_TEMPLATE
    GTEST_SKIP() << "this build makes no aarch64 template launcher to pack with";
#endif
    r = zirven({"pack", "--sysroot", root.string(), "--program", "/usr/bin/prog", "-o", output_.string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readelf({"-d"}, extracted(output_, "bin/prog")).find("Library rpath: [$ORIGIN/../lib]"),
              std::string::npos);
    RunResult list = zirven({"list", output_.string()});
    EXPECT_NE(list.out.find("architecture: aarch64\n"), std::string::npos) << list.out;
}

// A loader whose executable segment is followed by no free padding (here
// the machine's, with that padding filled, in a root of this machine) has
// no room for the instructions that keep LD_PRELOAD, LD_AUDIT and
// LD_LIBRARY_PATH from it: the pack is refused in one line, and nothing is
// written.
TEST_F(BundleTool, RefusesALoaderThatCannotBeKeptFromTheEnvironment)
{
    const fs::path machine_glibc = "/usr/lib/x86_64-linux-gnu";
    const fs::path root = fs::canonical(scratch_.path()) / "root";
    const fs::path glibc = root / "lib/x86_64-linux-gnu";
    fs::create_directories(glibc);
    fs::create_directories(root / "lib64");
    for (const char* file : {"libc.so.6", "libgcc_s.so.1", "libdl.so.2"})
        fs::copy_file(machine_glibc / file, glibc / file);
    std::string loader = read_file(machine_glibc / "ld-linux-x86-64.so.2");
    Elf64_Ehdr header;
    std::memcpy(&header, loader.data(), sizeof header);
    std::uint64_t text_end = 0, next = loader.size();
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, loader.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0)
            text_end = segment.p_offset + segment.p_filesz;
    }
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, loader.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset >= text_end)
            next = std::min<std::uint64_t>(next, segment.p_offset);
    }
    ASSERT_GT(next, text_end);
    std::fill(loader.begin() + static_cast<std::ptrdiff_t>(text_end), loader.begin() + static_cast<std::ptrdiff_t>(next),
              '\xcc');
    write_file(glibc / "ld-linux-x86-64.so.2", loader, 0755);
    fs::create_symlink("/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", root / "lib64/ld-linux-x86-64.so.2");
    fs::create_directories(root / "usr/bin");
    std::optional<std::string> failure = build_elf(root / "usr/bin/prog", ElfKind::program, {});
    ASSERT_FALSE(failure) << *failure;

    RunResult r = zirven({"pack", "--root", root.string(), "--program", "/usr/bin/prog", "-o", output_.string(), "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zirven: error: the loader '" + (glibc / "ld-linux-x86-64.so.2").string() +
                         "' cannot be kept from LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH: the bytes after its "
                         "executable segment are not padding; its bundled programs would load the machine's objects\n");
    EXPECT_FALSE(fs::exists(output_));
}

// An extracted bundle runs with its own loader wherever it is started from:
// a relative interpreter would be looked up from the working directory,
// where another user may have put a loader of their own.
TEST_F(BundleTool, ExtractedProgramRunsItsOwnLoaderFromAnyWorkingDirectory)
{
    RunResult r = zirven({"pack", "--program", JQ, "-o", output_.string(), "--level", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path jq = extracted(output_, "bin/jq");
    const fs::path planted = scratch_ / "theirs";
    const fs::path marker = scratch_ / "planted-loader-ran";
    write_file(planted / "lib/ld-linux-x86-64.so.2", "#!/bin/sh\n: > '" + marker.string() + "'\n", 0755);

    RunResult ran = run(command({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" -n '6 * 7'", planted.string(), jq.string()}));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "42\n");
    EXPECT_FALSE(fs::exists(marker)) << "the loader in the working directory ran";
}

// A slot holds 4095 bytes of path: a directory whose loader's path is longer
// is refused before anything is made.
TEST_F(BundleTool, ExtractRefusesADirectoryTooLongForTheSlot)
{
    RunResult r = zirven({"pack", "--program", JQ, "-o", output_.string(), "--level", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path directory = scratch_ / "long";
    while (directory.native().size() + std::string_view("/lib/ld-linux-x86-64.so.2").size() < 4096)
        directory /= std::string(200, 'd');
    RunResult refused = zirven({"extract", output_.string(), directory.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("zirven: error: refusing directory '" + (scratch_ / "long").string(), 0), 0u)
        << refused.err;
    EXPECT_NE(refused.err.find("is too long for the interpreter slot of entry 'bin/jq'"), std::string::npos)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(fs::exists(scratch_ / "long"));
}

// A pack stopped by a signal while it rewrites the bundle's objects leaves
// no staging directory behind. Its patchelf here says when it runs, which
// is while the staging directory exists, and waits until it is let go.
TEST_F(BundleTool, PackStoppedBySignalLeavesNoStagingDirectory)
{
    const fs::path tools = scratch_ / "tools";
    const fs::path ready = scratch_ / "patchelf-started";
    const fs::path gate = scratch_ / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    write_file(tools / "patchelf", "#!/bin/sh\n: > '" + ready.string() + "'\nread line < '" + gate.string() + "'\n",
               0755);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        fs::remove(ready);
        Launch pack = command({ZIRVEN_TOOL, "pack", "--program", JQ, "-o", output_.string(), "-q"});
        pack.env["TMPDIR"] = tmp_.string();
        pack.env["PATH"] = tools.string() + ":/usr/bin:/bin";
        Process zirven_process(pack);
        const auto deadline = Clock::now() + 30s;
        while (!fs::exists(ready) && Clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(fs::exists(ready)) << "patchelf never started";
        ASSERT_EQ(list_dir(tmp_).size(), 1u) << "no staging directory while patchelf runs";
        kill(zirven_process.pid(), signal_number);
        const bool ended = wait_until_ended(zirven_process.pid(), 30s);
        EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{}) << "left behind after signal " << signal_number;
        // Let patchelf go (it holds zirven's output open): it waits in the
        // FIFO's open for a writer.
        const int writer = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(writer, 0) << "patchelf no longer waits";
        if (writer >= 0) {
            EXPECT_EQ(write(writer, "go\n", 3), 3);
            close(writer);
        }
        ASSERT_TRUE(ended) << "zirven still running after 30 s";
        const RunResult result = zirven_process.finish(30s);
        EXPECT_EQ(result.status, 128 + signal_number) << result.err;
        EXPECT_FALSE(fs::exists(output_));
    }
}

struct Refusal {
    const char* label;
    std::function<std::vector<std::string>(const fs::path& scratch)> arguments;
    std::string message;           // the whole of standard error
    const char* needs = nullptr;   // a program that making the arguments needs
};

const Refusal REFUSALS[] = {
    {"ProgramNeitherElfNorScript",
     [](const fs::path& scratch) {
         write_file(scratch / "notes.txt", "plain text\n", 0755);
         return std::vector<std::string>{"--program", (scratch / "notes.txt").string()};
     },
     "zirven: error: --program '" + (fs::path("SCRATCH") / "notes.txt").string() +
         "' is neither an ELF program nor a script starting with '#!'\n"},
    {"MissingLibrary",
     [](const fs::path& scratch) {
         const fs::path copy = scratch / "jq";
         fs::copy_file(JQ, copy);
         RunResult r = run(command({"/usr/bin/patchelf", "--replace-needed", "libjq.so.1", "libzirven-absent.so.1",
                                    copy.string()}));
         EXPECT_EQ(r.status, 0) << r.err;
         return std::vector<std::string>{"--program", copy.string()};
     },
     "zirven: error: library libzirven-absent.so.1 needed by 'bin/jq' was not found\n"},
    {"AddWithoutDestination",
     [](const fs::path&) { return std::vector<std::string>{"--program", JQ, "--add", "/etc/hostname"}; },
     "zirven: error: --add '/etc/hostname' must be SOURCE:DEST\n"},
    {"AddOutsideTheBundle",
     [](const fs::path&) { return std::vector<std::string>{"--program", JQ, "--add", "/etc/hostname:../x"}; },
     "zirven: error: --add destination '../x' must be a relative path inside the bundle\n"},
    {"AddOverTheProgram",
     [](const fs::path&) { return std::vector<std::string>{"--program", JQ, "--add", "/etc/hostname:bin/jq"}; },
     "zirven: error: two files would land at 'bin/jq' in the bundle\n"},
    {"AddWithoutBundling",
     [](const fs::path& scratch) {
         fs::create_directories(scratch / "app");
         write_file(scratch / "app" / "run", "#!/bin/sh\n", 0755);
         return std::vector<std::string>{(scratch / "app").string(), "--main", "run", "--add", "/etc/hostname:x"};
     },
     "zirven: error: --add needs --program or --bundle (see zirven pack --help)\n"},
    {"ProgramOfAMachineWithoutProfile",
     [](const fs::path& scratch) {
         write_elf_header(scratch / "riscv-prog", EM_RISCV);
         return std::vector<std::string>{"--program", (scratch / "riscv-prog").string()};
     },
     "zirven: error: 'bin/riscv-prog' is a 64-bit ELF program for ELF machine 243, which zirven cannot bundle: it "
     "bundles 64-bit x86_64 and aarch64 programs\n"},
    // Without --root, an aarch64 program's libraries are looked for in this
    // machine's aarch64 directories, which hold glibc's (libc6:arm64) and
    // little else.
    {"Aarch64ProgramWithoutItsLibraries",
     [](const fs::path& scratch) {
         const fs::path program = scratch / "arm-prog";
         if (std::optional<std::string> failure = build_elf(program, ElfKind::program, {}, AARCH64_COMPILER))
             ADD_FAILURE() << *failure;
         RunResult r = run(command({"/usr/bin/patchelf", "--add-needed", "libzirven-absent.so.1", program.string()}));
         EXPECT_EQ(r.status, 0) << r.err;
         return std::vector<std::string>{"--program", program.string()};
     },
     "zirven: error: library libzirven-absent.so.1 needed by 'bin/arm-prog' was not found\n", AARCH64_COMPILER},
    {"RootWithoutBundling",
     [](const fs::path& scratch) {
         fs::create_directories(scratch / "app");
         write_file(scratch / "app" / "run", "#!/bin/sh\n", 0755);
         return std::vector<std::string>{(scratch / "app").string(), "--main", "run", "--root", "/"};
     },
     "zirven: error: --root needs --program or --bundle (see zirven pack --help)\n"},
    {"ProgramNotInTheRoot",
     [](const fs::path&) { return std::vector<std::string>{"--root", "/usr", "--program", "/bin/zirven-absent"}; },
     "zirven: error: --program '/bin/zirven-absent' is not in --root '/usr'\n"},
    {"PerRunWithCache",
     [](const fs::path&) { return std::vector<std::string>{"--program", JQ, "--per-run", "--cache"}; },
     "zirven: error: --cache excludes --per-run (see zirven pack --help)\n"},
    {"PerRunWithATemplate",
     [](const fs::path&) {
         return std::vector<std::string>{"--program", JQ, "--per-run", "--extract-to", "{TEMP}/jq_{PID}_{RANDOM}"};
     },
     "zirven: error: --extract-to excludes --per-run (see zirven pack --help)\n"},
    {"RootThatIsNoDirectory",
     [](const fs::path&) { return std::vector<std::string>{"--program", "/usr/bin/jq", "--root", JQ}; },
     "zirven: error: --root '/usr/bin/jq' is not a directory\n"},
};

class BundleRefusal : public BundleTool, public testing::WithParamInterface<Refusal> {};

TEST_P(BundleRefusal, SaysWhyInOneLineAndWritesNothing)
{
    if (GetParam().needs != nullptr && access(GetParam().needs, X_OK) != 0)
        GTEST_SKIP() << GetParam().needs << " is not installed (make deps installs it where it can)";
    std::vector<std::string> arguments{"pack", "-o", output_.string(), "-q"};
    const std::vector<std::string> more = GetParam().arguments(scratch_);
    arguments.insert(arguments.end(), more.begin(), more.end());
    RunResult r = zirven(arguments);
    // A usage error points at the command's help and ends with status 2.
    EXPECT_EQ(r.status, GetParam().message.find("(see zirven pack --help)") == std::string::npos ? 1 : 2);
    std::string expected = GetParam().message; // "SCRATCH" stands for the case's scratch directory
    if (const std::size_t at = expected.find("SCRATCH"); at != std::string::npos)
        expected.replace(at, 7, scratch_.path().string());
    EXPECT_EQ(r.err, expected);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a staging directory was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleRefusal, testing::ValuesIn(REFUSALS), CaseLabel());

struct ExtractDefaultCase {
    const char* label;
    std::vector<std::string> arguments;  // of pack, after "-o FILE"; "APP" stands for a directory holding bin/jq
    const char* extract_to;              // what zirven list says, as a regular expression
};

constexpr const char* CACHED_COPY =
    R"(\{CACHE_DIR\}/zirven/packed-[0-9a-f]{16} \(cached: unpacked once, reused by later runs\))";
constexpr const char* BUILT_IN_PER_RUN =
    R"(\{TEMP\}/onefile_\{PID\}_\{TIME_US\}_\{RANDOM\} \(built in, a fresh directory per run, removed afterwards\))";

const ExtractDefaultCase EXTRACT_DEFAULTS[] = {
    {"ProgramIsCachedByDefault", {"--program", JQ}, CACHED_COPY},
    {"BundleIsCachedByDefault", {"APP", "--main", "bin/jq", "--bundle"}, CACHED_COPY},
    {"ProgramPerRun", {"--program", JQ, "--per-run"}, BUILT_IN_PER_RUN},
    {"BundlePerRun", {"APP", "--main", "bin/jq", "--bundle", "--per-run"}, BUILT_IN_PER_RUN},
    {"ProgramWithATemplate",
     {"--program", JQ, "--extract-to", "{TEMP}/jq_{PID}_{RANDOM}"},
     R"(\{TEMP\}/jq_\{PID\}_\{RANDOM\} \(a fresh directory per run, removed afterwards\))"},
    {"PlainDirectoryIsPerRunByDefault", {"APP", "--main", "bin/jq"}, BUILT_IN_PER_RUN},
    {"PlainDirectoryPerRunSaidAgain", {"APP", "--main", "bin/jq", "--per-run"}, BUILT_IN_PER_RUN},
};

class ExtractDefault : public BundleTool, public testing::WithParamInterface<ExtractDefaultCase> {};

// A bundle unpacks once into the cache unless --per-run or --extract-to
// says otherwise; a plain application directory still unpacks per run.
TEST_P(ExtractDefault, IsWhatListShows)
{
    const fs::path app = scratch_ / "app";
    fs::create_directories(app / "bin");
    fs::copy_file(JQ, app / "bin" / "jq");
    std::vector<std::string> arguments{"pack", "-o", output_.string(), "-q", "--level", "1"};
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "APP" ? app.string() : argument);
    RunResult packed = zirven(arguments);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string listed = zirven({"list", output_.string()}).out;
    const std::size_t at = listed.find("extract to: ");
    ASSERT_NE(at, std::string::npos) << listed;
    const std::string line = listed.substr(at + 12, listed.find('\n', at) - at - 12);
    EXPECT_TRUE(std::regex_match(line, std::regex(GetParam().extract_to))) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractDefault, testing::ValuesIn(EXTRACT_DEFAULTS), CaseLabel());

struct StaticCase {
    const char* label;
    std::vector<std::string> link_options;
    bool as_program; // --program, else an application directory with --bundle
};

class StaticProgram : public BundleTool, public testing::WithParamInterface<StaticCase> {};

// A static program, static-pie too, needs no library and no loader: it is
// carried byte for byte (patchelf would refuse the one and give the other a
// DT_RPATH that crashes it), with one line saying so, and it starts.
TEST_P(StaticProgram, IsCarriedByteForByteWithOneLineSayingSo)
{
    const fs::path app = scratch_ / "app";
    const fs::path program = app / "bin" / "static";
    fs::create_directories(program.parent_path());
    if (std::optional<std::string> why = build_elf(program, ElfKind::program, GetParam().link_options))
        GTEST_SKIP() << *why;
    const std::vector<std::string> arguments =
        GetParam().as_program
            ? std::vector<std::string>{"pack", "--program", program.string(), "-o", output_.string(), "-q"}
            : std::vector<std::string>{"pack", app.string(), "--main", "bin/static", "--bundle", "-o",
                                       output_.string(), "-q"};
    RunResult packed = zirven(arguments);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "zirven: warning: 'bin/static' is a static program: it needs no library and no loader, "
                          "and is carried as it is\n");
    EXPECT_EQ(read_file(extracted(output_, "bin/static")), read_file(program));
    RunResult ran = run_packed({output_.string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaticProgram,
                         testing::Values(StaticCase{"StaticProgram", {"-static"}, true},
                                         StaticCase{"StaticPieProgram", {"-static-pie"}, true},
                                         StaticCase{"StaticMainOfABundle", {"-static"}, false},
                                         StaticCase{"StaticPieMainOfABundle", {"-static-pie"}, false}),
                         CaseLabel());

struct ScriptCase {
    const char* label;
    std::string shebang;
    bool carries_sh;
    std::string note; // the one line pack says
};

class ScriptMain : public BundleTool, public testing::WithParamInterface<ScriptCase> {};

// A "#!" script as a bundle's main: run by the bundled interpreter that its
// line names (directly or through env), with the line's argument; where the
// bundle carries none, one line says so and the machine's runs it.
TEST_P(ScriptMain, RunsWithTheBundledInterpreterOrSaysWhatToAdd)
{
    const fs::path app = scratch_ / "app";
    write_file(app / "run.sh", GetParam().shebang + "\necho \"script=$0 args=$*\"\n", 0755);
    if (GetParam().carries_sh) {
        fs::create_directories(app / "bin");
        fs::copy_file(fs::canonical("/bin/sh"), app / "bin" / "sh");
    }
    RunResult packed = zirven({"pack", app.string(), "--main", "run.sh", "--bundle", "-o", output_.string(), "-q",
                               "--level", "1"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "zirven: warning: " + GetParam().note + "\n");
    RunResult ran = run_packed({output_.string(), "one"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string script = line_value(ran.out, "script").substr(0, line_value(ran.out, "script").find(' '));
    if (GetParam().carries_sh) {
        EXPECT_TRUE(script.rfind(tmp_.string() + "/", 0) == 0 && script.ends_with("/run.sh")) << ran.out;
    }
    EXPECT_NE(ran.out.find("args=one"), std::string::npos) << ran.out;
}

// A script given as --program brings the interpreter that its "#!" line
// names, which then runs it from the bundle.
TEST_F(BundleTool, AScriptAsTheProgramBringsItsInterpreter)
{
    const fs::path script = scratch_ / "hello.sh";
    write_file(script, "#!/bin/sh\necho \"script=$0 args=$*\"\n", 0755);
    RunResult packed = zirven({"pack", "--program", script.string(), "-o", output_.string(), "-q", "--level", "1"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "zirven: warning: 'bin/hello.sh' is run by the bundled 'bin/sh'\n");
    RunResult ran = run_packed({output_.string(), "one"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(line_value(ran.out, "script").rfind(tmp_.string() + "/", 0) == 0) << ran.out;
    EXPECT_NE(ran.out.find("/bin/hello.sh args=one"), std::string::npos) << ran.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptMain,
    testing::Values(ScriptCase{"NamedDirectly", "#!/bin/sh", true, "'run.sh' is run by the bundled 'bin/sh'"},
                    ScriptCase{"ThroughEnv", "#!/usr/bin/env sh", true, "'run.sh' is run by the bundled 'bin/sh'"},
                    ScriptCase{"WithTheLinesArgument", "#! /bin/sh -e", true, "'run.sh' is run by the bundled 'bin/sh'"},
                    ScriptCase{"InterpreterNotCarried", "#!/bin/sh", false,
                               "'run.sh' starts with '#!/bin/sh' and the bundle carries no 'sh': the machine's runs "
                               "it; put one in the application directory to carry it"}),
    CaseLabel());

} // namespace
} // namespace zirven_test
