// The machine that a packed file starts on: the template follows the main
// program's ELF machine, --arch names it for a main that is no ELF program,
// and --template or link may take the template of either machine.
#include "support/machine_rows.hpp"
#include "support/tool_fixtures.hpp"

#include "zirven/elf/machine.hpp"
#include "zirven/pack/template_launcher.hpp"

#include <algorithm>
#include <elf.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

// The e_machine of the ELF file at path.
std::uint16_t machine_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return static_cast<std::uint16_t>(header[18] | header[19] << 8);
}

struct MachineFixture {
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path tmp = scratch / "tmp";
    fs::path output = scratch / "launcher";
    fs::path blob = scratch / "app.blob";  // framed as link requires; its frame is never decoded here

    MachineFixture()
    {
        make_sample_app(app);
        fs::create_directory(tmp);
        write_file(blob, std::string("QZY") + std::string("\x03\0\0\0\0\0\0\0", 8));
        write_elf_header(app / "x86-app", EM_X86_64);
        write_elf_header(app / "arm-app", EM_AARCH64);
        write_elf_header(app / "riscv-app", EM_RISCV);
    }
    std::vector<std::string> pack(const std::string& main, std::vector<std::string> options = {}) const
    {
        std::vector<std::string> args{"pack", "--quiet", app.string(), "--main", main, "-o", output.string()};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

struct MachineCase {
    const char* label;
    std::function<std::vector<std::string>(const MachineFixture&)> command;
    std::uint16_t machine;
    const char* listed;  // the architecture that zirven list names
};

#ifdef ZIRVEN_AARCH64_TEMPLATE
const char* const AARCH64_TEMPLATE = ZIRVEN_AARCH64_TEMPLATE;
#else
const char* const AARCH64_TEMPLATE = nullptr;
#endif

const MachineCase MACHINE_CASES[] = {
    {"x86_64_main", [](const MachineFixture& f) { return f.pack("x86-app"); }, EM_X86_64, "x86_64"},
    {"aarch64_main", [](const MachineFixture& f) { return f.pack("arm-app"); }, EM_AARCH64, "aarch64"},
    {"aarch64_main_arch_repeated", [](const MachineFixture& f) { return f.pack("arm-app", {"--arch", "aarch64"}); },
     EM_AARCH64, "aarch64"},
    {"script_main", [](const MachineFixture& f) { return f.pack(SAMPLE_MAIN); }, EM_X86_64, "x86_64"},
    {"script_main_arch", [](const MachineFixture& f) { return f.pack(SAMPLE_MAIN, {"--arch", "aarch64"}); },
     EM_AARCH64, "aarch64"},
    {"script_main_template",
     [](const MachineFixture& f) { return f.pack(SAMPLE_MAIN, {"--launcher-template", AARCH64_TEMPLATE}); }, EM_AARCH64,
     "aarch64"},
    {"other_machine_main_arch", [](const MachineFixture& f) { return f.pack("riscv-app", {"--arch", "aarch64"}); },
     EM_AARCH64, "aarch64"},
    {"link_arch",
     [](const MachineFixture& f) {
         return std::vector<std::string>{"link", f.blob.string(), "-o", f.output.string(), "--arch",
                                         "aarch64"};
     },
     EM_AARCH64, "aarch64"},
    {"link_template",
     [](const MachineFixture& f) {
         return std::vector<std::string>{"link", f.blob.string(), "-o", f.output.string(), "--launcher-template",
                                         AARCH64_TEMPLATE};
     },
     EM_AARCH64, "aarch64"},
    {"link_default",
     [](const MachineFixture& f) {
         return std::vector<std::string>{"link", f.blob.string(), "-o", f.output.string()};
     },
     EM_X86_64, "x86_64"},
};

class TemplateMachine : public testing::TestWithParam<MachineCase> {};

TEST_P(TemplateMachine, FollowsTheMainProgramOrTheOptions)
{
    if (AARCH64_TEMPLATE == nullptr)
        GTEST_SKIP() << "this build makes no aarch64 template (ZIRVEN_AARCH64_TEMPLATE is off)";
    MachineFixture f;
    RunResult made = run_zirven(GetParam().command(f), f.tmp);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(machine_of(f.output), GetParam().machine);
    // A linked text file is no blob that list could read.
    if (GetParam().command(f).front() == "pack") {
        RunResult listed = run_zirven({"list", f.output.string()}, f.tmp);
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(std::string("\narchitecture: ") + GetParam().listed + "\n"), std::string::npos)
            << listed.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateMachine, testing::ValuesIn(MACHINE_CASES), CaseLabel());

// Each machine's template, wherever packing looks for it (beside the tool,
// where this build makes it), has the name that the machine's row gives,
// and the one that this build makes is a launcher for that machine.
class RowTemplate : public testing::TestWithParam<MachineRowCase> {};

TEST_P(RowTemplate, IsNamedByItsRowAndStartsOnItsMachine)
{
    const zirven::MachineProfile& row = GetParam().row;
    const zirven::TemplateCandidates candidates = zirven::configured_template_candidates(row.machine);
    ASSERT_FALSE(candidates.empty());
    for (const fs::path& candidate : candidates)
        EXPECT_EQ(candidate.filename(), row.template_name) << candidate;
    const auto built = std::find_if(candidates.begin(), candidates.end(), [](const fs::path& candidate) {
        std::error_code error;
        return fs::exists(candidate, error);
    });
    if (built == candidates.end()) {
        ASSERT_NE(row.machine, zirven::this_machine()) << "this build makes its own machine's template";
        GTEST_SKIP() << "this build makes no " << row.name << " template";
    }
    EXPECT_EQ(zirven::elf_machine_of_file(*built), row.e_machine) << *built;
}

INSTANTIATE_TEST_SUITE_P(Rows, RowTemplate, testing::ValuesIn(machine_row_cases()), CaseLabel());

} // namespace
} // namespace zirven_test
