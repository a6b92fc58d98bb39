// Programs built against musl (as every Alpine program is), each with a
// library of its own found by DT_RUNPATH, bundled with musl's loader, which
// is its libc: packed with --program (cached) and as an application
// directory with --bundle (per run), for x86-64 and aarch64 (Debian's musl
// and musl:arm64). They run in an empty root, in the Debian 11 root (glibc's
// world, x86-64) and here with LD_LIBRARY_PATH and LD_PRELOAD naming musl
// objects of the machine, which musl's loader reads too: neither may reach
// the bundled program.
#include "support/cases.hpp"
#include "support/emulation.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/places.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

constexpr const char* GREET_SOURCE = R"c(#include <stdio.h>
void greet(const char* who) { printf("hello %s from musl\n", who); }
)c";
// The machine's copy: what LD_LIBRARY_PATH would lead to.
constexpr const char* MACHINE_GREET_SOURCE = R"c(#include <stdio.h>
void greet(const char* who) { printf("the machine's greet for %s\n", who); }
)c";
constexpr const char* PRELOADED_SOURCE = R"c(#include <stdio.h>
__attribute__((constructor)) static void planted(void) { printf("the machine's object ran\n"); }
)c";
constexpr const char* MAIN_SOURCE = R"c(void greet(const char*);
int main(int argc, char** argv) { greet(argc > 1 ? argv[1] : "nobody"); return 0; }
)c";

struct MuslMachine {
    const char* label;
    std::vector<std::string> compiler;  // a C compiler that links against the machine's musl
};

void PrintTo(const MuslMachine& m, std::ostream* out)
{
    *out << m.label;
}

const MuslMachine MUSL_MACHINES[] = {
    {"X86_64", {"musl-gcc"}},
    {"Aarch64", {"aarch64-linux-gnu-gcc", "-specs", "/usr/lib/aarch64-linux-musl/musl-gcc.specs"}},
};

enum class Form { program_cached, directory_per_run };

std::string form_name(Form form)
{
    return form == Form::program_cached ? "ProgramCached" : "DirectoryPerRun";
}

void PrintTo(Form form, std::ostream* out)
{
    *out << form_name(form);
}

class MuslBundle : public testing::TestWithParam<std::tuple<MuslMachine, Form, Place>> {
protected:
    static void SetUpTestSuite() { scratch_ = std::make_unique<ScratchDir>(); }
    static void TearDownTestSuite()
    {
        scratch_.reset();
        built_.clear();
    }

    // Compiles source into output with the machine's compiler; why it cannot, or nothing.
    static std::optional<std::string> compile(const MuslMachine& m, const std::string& source, const fs::path& output,
                                              const std::vector<std::string>& options,
                                              const std::vector<std::string>& libraries = {})
    {
        const fs::path file = output.string() + ".c";
        write_file(file, source);
        std::vector<std::string> argv = m.compiler;
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", output.string(), file.string()});
        argv.insert(argv.end(), libraries.begin(), libraries.end());
        RunResult r = run(command(argv), LAUNCH_DEADLINE);
        if (r.status != 0)
            return m.compiler[0] + " could not build " + output.filename().string() + ": " + r.err.substr(0, 300);
        return std::nullopt;
    }

    // The application directory app/ (bin/m needing lib/libgreet.so by
    // DT_RUNPATH), the machine's musl objects in machine/, and both packed
    // files: made once per machine.
    static std::optional<std::string> build(const MuslMachine& m)
    {
        if (auto known = built_.find(m.label); known != built_.end())
            return known->second;
        const fs::path dir = *scratch_ / m.label;
        fs::create_directories(dir / "app/bin");
        fs::create_directories(dir / "app/lib");
        fs::create_directories(dir / "machine");
        std::optional<std::string> why = compile(m, GREET_SOURCE, dir / "app/lib/libgreet.so", {"-shared", "-fPIC"});
        if (!why)
            why = compile(m, MAIN_SOURCE, dir / "app/bin/m",
                          {"-L" + (dir / "app/lib").string(), "-Wl,--enable-new-dtags,-rpath,$ORIGIN/../lib"},
                          {"-lgreet"});
        if (!why)
            why = compile(m, MACHINE_GREET_SOURCE, dir / "machine/libgreet.so", {"-shared", "-fPIC"});
        if (!why)
            why = compile(m, PRELOADED_SOURCE, dir / "machine/planted.so", {"-shared", "-fPIC"});
        if (!why) {
            fs::create_directories(*scratch_ / "tmp");
            fs::remove(dir / "app/bin/m.c");
            fs::remove(dir / "app/lib/libgreet.so.c");
            for (const auto& [output, options] :
                 {std::pair<std::string, std::vector<std::string>>{"program.packed", {"--program", (dir / "app/bin/m").string()}},
                  {"directory.packed", {(dir / "app").string(), "--main", "bin/m", "--bundle", "--per-run"}}}) {
                std::vector<std::string> arguments{"pack"};
                arguments.insert(arguments.end(), options.begin(), options.end());
                arguments.insert(arguments.end(), {"-o", (dir / output).string(), "--level", "1", "-q"});
                RunResult r = run_zirven(arguments, *scratch_ / "tmp");
                EXPECT_EQ(r.status, 0) << r.err;
                RunResult listed = run_zirven({"list", (dir / output).string()}, *scratch_ / "tmp");
                EXPECT_NE(listed.out.find("C library: musl"), std::string::npos) << listed.out;
            }
        }
        built_[m.label] = why;
        return why;
    }

    static std::unique_ptr<ScratchDir> scratch_;
    static std::map<std::string, std::optional<std::string>> built_;
    ScratchDir place_;
};

std::unique_ptr<ScratchDir> MuslBundle::scratch_;
std::map<std::string, std::optional<std::string>> MuslBundle::built_;

TEST_P(MuslBundle, RunsOnItsOwnLoaderAndLibraries)
{
    const auto& [m, form, place] = GetParam();
    if (std::string(m.label) == "Aarch64") {
#if !defined(ZIRVEN_AARCH64_TEMPLATE) || !defined(ZIRVEN_STATIC_LAUNCHER)
        GTEST_SKIP() << "this build makes no static aarch64 template launcher";
#endif
        if (std::optional<std::string> why = aarch64_emulation_unavailable())
            GTEST_SKIP() << *why;
    }
    if (access(("/usr/bin/" + m.compiler[0]).c_str(), X_OK) != 0)
        GTEST_SKIP() << m.compiler[0] << " is not installed (make deps installs it)";
    if (std::optional<std::string> why = place_unavailable(place, place_, ZIRVEN_OLD_ROOT))
        GTEST_SKIP() << *why;
#ifndef ZIRVEN_STATIC_LAUNCHER
    // The sanitizer build's launcher is a program of the machine's loader:
    // the planted object would be loaded into it, before its runtime.
    if (place == Place::machine_with_library_path)
        GTEST_SKIP() << "this build's launchers would load the machine's LD_PRELOAD themselves";
#endif
    const std::optional<std::string> why = build(m);
    ASSERT_EQ(why, std::nullopt);
    const fs::path dir = *scratch_ / m.label;
    const fs::path packed = dir / (form == Form::program_cached ? "program.packed" : "directory.packed");
    const int runs = 2;  // cached: unpacking, then the copy in place

    RunResult r;
    if (place == Place::machine_with_library_path) {
        r = run_here(packed, {"world"}, runs, place_,
                     {{"LD_LIBRARY_PATH", (dir / "machine").string()},
                      {"LD_PRELOAD", (dir / "machine/planted.so").string()}},
                     LAUNCH_DEADLINE * 4);
    } else {
        const fs::path root = place == Place::empty_root ? place_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
        fs::create_directories(root);
        r = run(in_root(root, place == Place::empty_root, packed, {}, runs, {"world"}), LAUNCH_DEADLINE * 4);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "hello world from musl\nhello world from musl\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Places, MuslBundle,
    testing::Combine(testing::ValuesIn(MUSL_MACHINES), testing::Values(Form::program_cached, Form::directory_per_run),
                     testing::Values(Place::machine_with_library_path, Place::empty_root, Place::old_root)),
    [](const testing::TestParamInfo<std::tuple<MuslMachine, Form, Place>>& info) {
        return std::string(std::get<0>(info.param).label) + "_" + form_name(std::get<1>(info.param)) + "_" +
               place_name(std::get<2>(info.param));
    });

} // namespace
} // namespace zirven_test
