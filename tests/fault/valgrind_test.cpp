// valgrind's memcheck on whole launches of a packed launcher: no invalid
// access, no use of uninitialised memory, no definite or indirect leak.
// Only the launcher runs under valgrind; its application does not.
// valgrind 3.19 does not know pidfd_open: it says so in a warning, the call
// fails with ENOSYS, and the launcher waits for its child by polling, which
// is then what memcheck sees.
#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/fault.hpp"

#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace zirven_test {
namespace {

std::string find_in_path(const std::string& program)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return "";
}

struct MemcheckCase {
    const char* label;
    const char* probe;
    bool damaged; // a launcher around a blob whose frame is no zstd frame
    int status;
    const char* out;
};

// Test names show the case by its name.
using zirven_test::PrintTo;

const MemcheckCase MEMCHECK_CASES[] = {
    {"Success", "exit:7", false, 7, ""},
    {"ChildEndedBySignal", "raise:15", false, 128 + 15, ""},
    {"DamagedData", "exit:0", true, 2, "Error, couldn't decode attached data.\n"},
};

// Standard error less valgrind's own warnings ("--<pid>-- ..."); memcheck's
// reports ("==<pid>== ...") stay.
std::string without_warnings(const std::string& err)
{
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_match(line, std::regex("--[0-9]+-- .*")))
            kept += line + "\n";
    return kept;
}

class Valgrind : public FaultTest, public ::testing::WithParamInterface<MemcheckCase> {};

TEST_P(Valgrind, MemcheckFindsNoError)
{
#ifdef ZIRVEN_FAULT_SANITIZED
    GTEST_SKIP() << "this build is instrumented by AddressSanitizer, which valgrind cannot run; "
                    "make sanitize runs this case in the normal build";
#endif
    std::string valgrind = find_in_path("valgrind");
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed (Debian package valgrind; make sanitize installs it)";
    const MemcheckCase& c = GetParam();
    fs::create_directories(root_ / "app" / "lib");
    fs::create_symlink("data.txt", root_ / "app" / "lib" / "link");
    // A template against the build's C library: memcheck sees nothing of a
    // static launcher's heap.
    const std::vector<std::string> template_option{"--launcher-template", ZIRVEN_MEMCHECK_TEMPLATE};
    fs::path packed = pack(probe_app({{"data.txt", "data\n"}, {"lib/big.bin", noise(300000)}}), "packed", template_option);
    if (c.damaged) {
        fs::path blob = root_ / "damaged.blob";
        write_file(blob, wrap_blob("not a zstd frame"));
        packed = root_ / "damaged";
        RunResult linked = run(command({ZIRVEN_TOOL, "link", blob.string(), "-o", packed.string(), "--launcher-template",
                                        ZIRVEN_MEMCHECK_TEMPLATE}),
                               LAUNCH_DEADLINE);
        ASSERT_EQ(linked.status, 0) << linked.err;
    }
    Launch launch = launch_of(packed, c.probe, tmp_);
    launch.program = valgrind;
    launch.argv = {valgrind, "-q", "--error-exitcode=1", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                   "--errors-for-leak-kinds=definite,indirect", packed.string(), "an argument"};
    RunResult r = run(launch, LAUNCH_DEADLINE);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(without_warnings(r.err), "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Launches, Valgrind, ::testing::ValuesIn(MEMCHECK_CASES),
                         CaseLabel());

} // namespace
} // namespace zirven_test
