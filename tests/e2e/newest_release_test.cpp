// A program of Debian's newest release (13, glibc 2.41), packed from a root
// of its packages (fetched once into the build tree, support/roots.hpp):
// it runs in the Debian 11 root (glibc 2.31), in an empty root and here,
// where LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT name objects of the
// machine that announce themselves when loaded: none may be. Cached (runs
// twice: unpacking, then the copy in place) and per run.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/places.hpp"
#include "support/process.hpp"
#include "support/roots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

// Loaded by the machine's loader, it would print before the program does.
constexpr const char* PLANTED_SOURCE = R"c(#include <stdio.h>
__attribute__((constructor)) static void planted(void) { printf("the machine's object ran\n"); fflush(stdout); }
unsigned la_version(unsigned version) { return version; }
)c";

const std::vector<std::string> TRIXIE_PACKAGES = {"libc6", "libgcc-s1", "jq", "libjq1", "libonig5"};

class NewestRelease : public testing::TestWithParam<std::tuple<bool, Place>> {
protected:
    static void SetUpTestSuite() { scratch_ = std::make_unique<ScratchDir>(); }
    static void TearDownTestSuite()
    {
        scratch_.reset();
        packed_.clear();
    }

    // jq from the Debian 13 root, packed once per mode.
    static fs::path packed(bool per_run)
    {
        if (auto known = packed_.find(per_run); known != packed_.end())
            return known->second;
        const fs::path output = *scratch_ / (per_run ? "per-run.packed" : "cached.packed");
        fs::create_directories(*scratch_ / "tmp");
        std::vector<std::string> arguments{"pack", "--root", root().string(), "--program", "/usr/bin/jq",
                                           "-o", output.string(), "--level", "1", "-q"};
        if (per_run)
            arguments.push_back("--per-run");
        RunResult r = run_zirven(arguments, *scratch_ / "tmp");
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult listed = run_zirven({"list", output.string()}, *scratch_ / "tmp");
        EXPECT_NE(listed.out.find("bundled glibc 2.41"), std::string::npos) << listed.out;
        packed_[per_run] = output;
        return output;
    }

    static fs::path root() { return fs::path(ZIRVEN_FETCHED_ROOTS) / "trixie-jq-amd64"; }

    static std::unique_ptr<ScratchDir> scratch_;
    static std::map<bool, fs::path> packed_;
    ScratchDir place_;
};

std::unique_ptr<ScratchDir> NewestRelease::scratch_;
std::map<bool, fs::path> NewestRelease::packed_;

TEST_P(NewestRelease, RunsOnOlderReleasesAndStaysItsOwn)
{
    const auto& [per_run, place] = GetParam();
    if (std::optional<std::string> why = place_unavailable(place, place_, ZIRVEN_OLD_ROOT))
        GTEST_SKIP() << *why;
#ifndef ZIRVEN_STATIC_LAUNCHER
    // The sanitizer build's launcher is a program of the machine's loader:
    // the planted object would be loaded into it, before its runtime.
    if (place == Place::machine_with_library_path)
        GTEST_SKIP() << "this build's launchers would load the machine's LD_PRELOAD themselves";
#endif
    if (std::optional<std::string> why = debian_packages_root_unavailable(root(), "trixie", "amd64", TRIXIE_PACKAGES))
        GTEST_SKIP() << *why;
    const fs::path program = packed(per_run);
    const int runs = per_run ? 1 : 2;
    const std::vector<std::string> arguments{"-n", "-c", "[1,2]|add"};

    RunResult r;
    if (place == Place::machine_with_library_path) {
        const fs::path planted = place_ / "planted.so";
        write_file(place_ / "planted.c", PLANTED_SOURCE);
        RunResult built = run(command({"cc", "-shared", "-fPIC", "-o", planted.string(), (place_ / "planted.c").string()}),
                              LAUNCH_DEADLINE);
        ASSERT_EQ(built.status, 0) << built.err;
        fs::create_directories(place_ / "libraries");
        fs::copy_file(planted, place_ / "libraries/libonig.so.5");
        r = run_here(program, arguments, runs, place_,
                     {{"LD_LIBRARY_PATH", (place_ / "libraries").string() + ":" + MACHINE_LIBRARIES},
                      {"LD_PRELOAD", planted.string()},
                      {"LD_AUDIT", planted.string()}});
    } else {
        const fs::path root = place == Place::empty_root ? place_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
        fs::create_directories(root);
        r = run(in_root(root, place == Place::empty_root, program, {}, runs, arguments), LAUNCH_DEADLINE);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, per_run ? "3\n" : "3\n3\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Debian13, NewestRelease,
    testing::Combine(testing::Bool(), testing::Values(Place::machine_with_library_path, Place::empty_root, Place::old_root)),
    [](const testing::TestParamInfo<std::tuple<bool, Place>>& info) {
        return std::string(std::get<0>(info.param) ? "PerRun" : "Cached") + "_" + place_name(std::get<1>(info.param));
    });

} // namespace
} // namespace zirven_test
