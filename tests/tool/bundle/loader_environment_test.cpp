// The renaming of LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT in front of a
// loader's entry point, and back in front of its program's: on the real
// loaders of every glibc that Debian ships, of both machines, run before
// and after (the aarch64 ones under emulation), as a command and as a
// program's interpreter, and on hand-made images whose padding after the
// code is or is not free.
#include "zirven/system/error.hpp"
#include "zirven/bundle/loader_environment.hpp"

#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/emulation.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/roots.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::byte_copy;

using zirven_test::PrintTo;
using zirven::Machine;

const Machine X86_64 = zirven::machine_named("x86_64").value();
const Machine AARCH64 = zirven::machine_named("aarch64").value();

std::string text_of(const std::vector<std::byte>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct RealLoader {
    const char* label;
    // Where the loader's package is: a Debian suite fetched into the build
    // tree, or "" for a root that is here already.
    std::string suite;
    std::string root;
    Machine machine;
};

// Debian's name of the machine, as its packages have it.
std::string arch_of(Machine machine)
{
    return machine == AARCH64 ? "arm64" : "amd64";
}


std::vector<RealLoader> real_loaders()
{
    const std::string fetched = ZIRVEN_FETCHED_ROOTS;
    std::vector<RealLoader> loaders{
        {"Debian12X86_64", "", "/", X86_64},
        // Made once by debootstrap (support/roots.hpp).
        {"Debian11X86_64", "", ZIRVEN_OLD_ROOT, X86_64},
        // Debian 12's arm64 glibc, as its cross toolchain has it.
        {"Debian12Aarch64", "", "/usr/aarch64-linux-gnu", AARCH64},
        {"Debian11Aarch64", "bullseye", fetched + "/libc6-bullseye-arm64", AARCH64},
    };
    for (const auto& [label, suite, machine] : {std::tuple{"Debian13X86_64", "trixie", X86_64},
                                                 std::tuple{"Debian13Aarch64", "trixie", AARCH64},
                                                 std::tuple{"DebianSidX86_64", "sid", X86_64},
                                                 std::tuple{"DebianSidAarch64", "sid", AARCH64}})
        loaders.push_back({label, suite, fetched + "/libc6-" + suite + "-" + arch_of(machine), machine});
    return loaders;
}

// The loader and libm.so.6 of a root, following links inside it (a root
// made by dpkg -x may hold absolute links that name the machine's files).
std::optional<std::pair<fs::path, fs::path>> loader_in(const fs::path& root, Machine machine)
{
    const std::string triplet(machine->multiarch);
    for (const std::string& directory : {"usr/lib/" + triplet, "lib/" + triplet, std::string("lib")}) {
        fs::path loader = root / directory / machine->loader;
        std::error_code error;
        for (int hops = 0; hops < 8 && fs::is_symlink(loader, error); ++hops) {
            const fs::path target = fs::read_symlink(loader, error);
            loader = target.is_absolute() ? root / target.relative_path() : loader.parent_path() / target;
        }
        const fs::path neighbour = loader.parent_path() / "libm.so.6";
        if (fs::is_regular_file(loader, error) && fs::exists(neighbour, error))
            return std::pair{loader, neighbour};
    }
    return std::nullopt;
}

class SealedRealLoader : public testing::TestWithParam<RealLoader> {
protected:
    // Why this machine cannot run loader: its root is not made or fetched,
    // or it is aarch64's without emulation. Nothing when it can.
    static std::optional<std::string> unavailable(const RealLoader& loader)
    {
        if (loader.root == ZIRVEN_OLD_ROOT)
            if (std::optional<std::string> why = debian11_root_unavailable(ZIRVEN_OLD_ROOT))
                return why;
        if (!loader.suite.empty())
            if (std::optional<std::string> why =
                    debian_packages_root_unavailable(loader.root, loader.suite, arch_of(loader.machine), {"libc6"}))
                return why;
        if (loader.machine == AARCH64)
            return aarch64_emulation_unavailable();
        return std::nullopt;
    }

    // What the loader at path says on standard error when it lists
    // neighbour's libraries with all three variables set: each leaves its
    // own trace when the loader takes it (an object that cannot be preloaded
    // or audited, a search path from LD_LIBRARY_PATH).
    RunResult list_with_variables(const fs::path& path, const fs::path& neighbour)
    {
        Launch launch = command({path.string(), "--list", neighbour.string()});
        launch.env["LD_LIBRARY_PATH"] = (scratch_ / "machine-libraries").string();
        launch.env["LD_PRELOAD"] = (scratch_ / "absent-preload.so").string();
        launch.env["LD_AUDIT"] = (scratch_ / "absent-audit.so").string();
        launch.env["LD_DEBUG"] = "libs";
        return run(launch, 120s);
    }

    ScratchDir scratch_;
};

TEST_P(SealedRealLoader, NoLongerTakesTheVariablesFromTheEnvironment)
{
    const RealLoader& loader = GetParam();
    if (std::optional<std::string> why = unavailable(loader))
        GTEST_SKIP() << *why;
    const auto found = loader_in(loader.root, loader.machine);
    if (!found)
        GTEST_SKIP() << "no loader in " << loader.root;
    const auto& [path, neighbour] = *found;

    const std::string original = read_file(path);
    std::vector<std::byte> image = byte_copy(original);
    EXPECT_EQ(zirven::seal_loader_environment(image, loader.machine, path.string()), std::nullopt);
    const fs::path sealed_path = scratch_ / "ld.so";
    write_file(sealed_path, text_of(image), 0755);

    const RunResult before = list_with_variables(path, neighbour);
    const RunResult after = list_with_variables(sealed_path, neighbour);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("libc.so.6"), std::string::npos) << "the sealed loader still loads:\n" << after.out;
    for (const char* trace : {"absent-preload.so", "absent-audit.so", "(LD_LIBRARY_PATH)"}) {
        EXPECT_NE(before.err.find(trace), std::string::npos) << "the loader as it came ignores it:\n" << before.err;
        EXPECT_EQ(after.err.find(trace), std::string::npos) << "the sealed loader still takes it:\n" << after.err;
    }
    // Sealing again changes nothing.
    std::vector<std::byte> again = image;
    EXPECT_EQ(zirven::seal_loader_environment(again, loader.machine, path.string()), std::nullopt);
    EXPECT_EQ(again, image);
}

// As a program's interpreter, the sealed loader (at loader_path, for
// machine, whose programs compiler builds) takes none of the three (it
// would say so on standard error for objects that do not exist), and its
// program, position-independent or not, finds them under their own names,
// the others as they were, and its own entry in AT_ENTRY. One that runs
// with privileges its caller lacks keeps the private names.
void expect_program_gets_variables_back(const ScratchDir& scratch, const fs::path& loader_path, Machine machine,
                                        const std::string& compiler)
{
    std::vector<std::byte> image = byte_copy(read_file(loader_path));
    ASSERT_EQ(zirven::seal_loader_environment(image, machine, loader_path.string()), std::nullopt);
    const fs::path sealed_path = scratch / "ld.so";
    write_file(sealed_path, text_of(image), 0755);

    // A library of no C library's either, so that the program at fixed
    // addresses is linked dynamically (and has a PT_INTERP) at all.
    const fs::path library = scratch / "libentryprobe.so";
    std::optional<std::string> failure =
        build_elf(library, ElfKind::shared_object, {"-nostdlib", "-Wl,-soname,libentryprobe.so"}, compiler);
    ASSERT_FALSE(failure) << *failure;
    for (const char* kind : {"-pie", "-no-pie"}) {
        SCOPED_TRACE(kind);
        const fs::path probe = scratch / (std::string("probe") + kind);
        failure = build_elf_from(ZIRVEN_ENTRY_PROBE_SOURCE, probe, ElfKind::program,
                                 {"-nostdlib", "-O1", "-fno-stack-protector", kind,
                                  std::string(kind) == "-pie" ? "-fPIE" : "-fno-PIE", "-Wl,--no-as-needed", library.string(),
                                  "-Wl,-rpath," + scratch.path().string(), "-Wl,--dynamic-linker=" + sealed_path.string()},
                                 compiler);
        ASSERT_FALSE(failure) << *failure;
        const std::vector<std::byte> built = byte_copy(read_file(probe));
        EXPECT_EQ(zirven::bundled_entry_unfindable(built, probe.string()), std::nullopt);
        Launch launch = command({probe.string()});
        launch.env["LD_LIBRARY_PATH"] = (scratch / "machine-libraries").string();
        launch.env["LD_PRELOAD"] = (scratch / "absent-preload.so").string();
        launch.env["LD_AUDIT"] = (scratch / "absent-audit.so").string();
        launch.env["ZV_OTHER"] = "stays";
        const RunResult r = run(launch, 120s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "the sealed loader took a variable";
        for (const std::string& line :
             {"LD_LIBRARY_PATH=" + (scratch / "machine-libraries").string(), "LD_PRELOAD=" + (scratch / "absent-preload.so").string(),
              "LD_AUDIT=" + (scratch / "absent-audit.so").string(), std::string("ZV_OTHER=stays"),
              std::string("AT_ENTRY: its own entry")})
            EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << " in:\n" << r.out;
        EXPECT_EQ(r.out.find("ZV_PRELOAD"), std::string::npos) << r.out;

        // Set-user-ID to another user: the kernel's AT_SECURE.
        if (machine != X86_64 || geteuid() != 0)
            continue;
        // The library must be readable to that user, who loads it.
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(probe.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
        const RunResult secure = run(launch, 120s);
        EXPECT_EQ(secure.status, 0) << secure.err;
        EXPECT_NE(secure.out.find("ZV_PRELOAD="), std::string::npos) << secure.out;
        EXPECT_EQ(secure.out.find("LD_PRELOAD="), std::string::npos) << secure.out;
    }
}

TEST_P(SealedRealLoader, GivesTheProgramTheVariablesBack)
{
    const RealLoader& loader = GetParam();
    if (std::optional<std::string> why = unavailable(loader))
        GTEST_SKIP() << *why;
    std::string compiler = "cc";
    if (loader.machine == AARCH64) {
        compiler = "aarch64-linux-gnu-gcc";
        if (access("/usr/bin/aarch64-linux-gnu-gcc", X_OK) != 0)
            GTEST_SKIP() << "the aarch64 cross compiler is not installed (make deps installs it where it can)";
    }
    const auto found = loader_in(loader.root, loader.machine);
    if (!found)
        GTEST_SKIP() << "no loader in " << loader.root;
    expect_program_gets_variables_back(scratch_, found->first, loader.machine, compiler);
}

INSTANTIATE_TEST_SUITE_P(Loaders, SealedRealLoader, testing::ValuesIn(real_loaders()), CaseLabel());

// musl's loader goes on to its program the same way.
TEST(SealedMuslLoader, GivesTheProgramTheVariablesBack)
{
    const fs::path loader = "/lib/ld-musl-x86_64.so.1";
    if (!fs::exists(loader))
        GTEST_SKIP() << "musl is not installed (make deps installs it)";
    ScratchDir scratch;
    expect_program_gets_variables_back(scratch, fs::canonical(loader), X86_64, "cc");
}

// --- Hand-made images -------------------------------------------------------------

constexpr std::size_t CODE_SIZE = 32;

// An image of machine whose executable segment (CODE_SIZE bytes, the entry
// point at its start) is followed in the file by after, then a read-only
// segment; addresses are file offsets.
std::vector<std::byte> image_with(std::uint16_t machine, const std::string& after)
{
    ElfImage image;
    image.machine = machine;
    image.load_all = false;
    image.segments = {{PT_LOAD, std::string(CODE_SIZE, '\x90') + after, CODE_SIZE, std::nullopt, PF_R | PF_X},
                      {PT_LOAD, "data"}};
    std::vector<std::byte> bytes = byte_copy(elf_image(image));
    const Elf64_Addr entry = elf_segment_offset(image, 0);
    std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_entry), &entry, sizeof entry);
    return bytes;
}

Elf64_Ehdr header_of(const std::vector<std::byte>& image)
{
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    return header;
}

Elf64_Phdr segment_of(const std::vector<std::byte>& image, std::size_t index)
{
    Elf64_Phdr segment;
    std::memcpy(&segment, image.data() + header_of(image).e_phoff + index * sizeof segment, sizeof segment);
    return segment;
}

struct MachineCase {
    const char* label;
    std::uint16_t e_machine;
    Machine machine;
};

const MachineCase MACHINES[] = {{"X86_64", EM_X86_64, X86_64}, {"Aarch64", EM_AARCH64, AARCH64}};

class SealedImage : public testing::TestWithParam<MachineCase> {};

// The instructions go into the padding, the segment grows over them, the
// entry point moves to them and their branch leads to the old one.
TEST_P(SealedImage, TakesThePaddingAfterTheCode)
{
    const MachineCase& c = GetParam();
    std::vector<std::byte> image = image_with(c.e_machine, std::string(8192, '\0'));
    const Elf64_Ehdr before = header_of(image);
    const Elf64_Phdr text_before = segment_of(image, 0);
    ASSERT_EQ(zirven::seal_loader_environment(image, c.machine, "'ld.so'"), std::nullopt);
    const Elf64_Ehdr after = header_of(image);
    const Elf64_Phdr text_after = segment_of(image, 0);
    EXPECT_EQ(after.e_entry % 16, 0u);
    EXPECT_GE(after.e_entry, text_before.p_vaddr + text_before.p_filesz);
    EXPECT_EQ(text_after.p_filesz, text_after.p_memsz);
    EXPECT_LE(after.e_entry, text_after.p_vaddr + text_after.p_filesz);
    EXPECT_EQ(segment_of(image, 1).p_offset, segment_of(image_with(c.e_machine, std::string(8192, '\0')), 1).p_offset);
    // The names it looks for lie inside the grown segment.
    const std::string text = text_of(image);
    const std::size_t names = text.find("LD_LIBRARY_PATH=");
    ASSERT_NE(names, std::string::npos);
    EXPECT_LT(names + std::strlen("LD_LIBRARY_PATH=\0LD_PRELOAD=\0LD_AUDIT=") + 2,
              text_after.p_offset + text_after.p_filesz + 1);
    // The branch at the end of the loader's part of the instructions leads
    // to the old entry.
    const std::size_t branch = after.e_entry + c.machine->code().loader_entry.branch_at;
    if (c.machine == X86_64) {
        std::int32_t displacement;
        std::memcpy(&displacement, text.data() + branch + 1, 4);
        EXPECT_EQ(static_cast<unsigned char>(text[branch]), 0xe9);
        EXPECT_EQ(branch + 5 + displacement, before.e_entry);
    } else {
        std::uint32_t word;
        std::memcpy(&word, text.data() + branch, 4);
        EXPECT_EQ(word >> 26, 0x05u);
        const std::int64_t distance = static_cast<std::int32_t>(word << 6) >> 6;
        EXPECT_EQ(static_cast<std::int64_t>(branch) + distance * 4, static_cast<std::int64_t>(before.e_entry));
    }
    std::vector<std::byte> again = image;
    EXPECT_EQ(zirven::seal_loader_environment(again, c.machine, "'ld.so'"), std::nullopt);
    EXPECT_EQ(again, image);
}

// Without free padding the image stays as it was, and the reason is told.
TEST_P(SealedImage, LeavesAnImageWithoutRoomAsItWas)
{
    const MachineCase& c = GetParam();
    for (const std::string& after : {std::string(8192, '\x90'), std::string(), std::string(40, '\0')}) {
        std::vector<std::byte> image = image_with(c.e_machine, after);
        const std::vector<std::byte> original = image;
        const std::optional<std::string> why = zirven::seal_loader_environment(image, c.machine, "'ld.so'");
        EXPECT_NE(why, std::nullopt) << after.size() << " bytes after the code";
        EXPECT_EQ(image, original);
    }
}

// An image that is no loader of the machine asked for is refused, naming it.
TEST_P(SealedImage, RefusesAnImageOfAnotherMachineOrNoElfAtAll)
{
    const MachineCase& c = GetParam();
    const std::uint16_t other = c.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    for (std::vector<std::byte> image :
         {image_with(other, std::string(8192, '\0')), byte_copy(std::string(200, 'x')), byte_copy("\x7f" "ELF")}) {
        try {
            zirven::seal_loader_environment(image, c.machine, "'lib/ld.so'");
            ADD_FAILURE() << "not refused";
        } catch (const zirven::Error& error) {
            EXPECT_NE(std::string(error.what()).find("'lib/ld.so'"), std::string::npos) << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, SealedImage, testing::ValuesIn(MACHINES), CaseLabel());

} // namespace
} // namespace zirven_test
