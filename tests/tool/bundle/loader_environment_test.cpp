// The renaming of LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT inside glibc's
// loader: on the real loaders of both machines, run before and after (the
// aarch64 ones under emulation), and on crafted images whose code holds the
// comparisons in forms that must and must not be changed.
#include "zirven/system/error.hpp"
#include "zirven/bundle/loader_environment.hpp"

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
#include <unistd.h>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;
using zirven::Machine;

std::vector<std::byte> bytes_of(const std::string& text)
{
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

std::string text_of(const std::vector<std::byte>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const std::vector<std::string_view> ALL = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"};

struct RealLoader {
    const char* label;
    std::string path;       // the loader
    std::string neighbour;  // a library beside it that needs another (libm.so.6 needs libc.so.6)
    Machine machine;
};

std::vector<RealLoader> real_loaders()
{
    const std::string old_root = ZIRVEN_OLD_ROOT;
    return {
        {"Debian12X86_64", "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "/usr/lib/x86_64-linux-gnu/libm.so.6",
         Machine::x86_64},
        // Made once by debootstrap (support/roots.hpp).
        {"Debian11X86_64", old_root + "/usr/lib/x86_64-linux-gnu/ld-2.31.so",
         old_root + "/usr/lib/x86_64-linux-gnu/libm.so.6", Machine::x86_64},
        {"Debian12Aarch64", "/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1", "/usr/lib/aarch64-linux-gnu/libm.so.6",
         Machine::aarch64},
        {"CrossToolchainAarch64", "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1",
         "/usr/aarch64-linux-gnu/lib/libm.so.6", Machine::aarch64},
    };
}

class SealedRealLoader : public testing::TestWithParam<RealLoader> {
protected:
    // What the loader at path says on standard error when it lists
    // neighbour's libraries with all three variables set: each leaves its
    // own trace when the loader takes it (an object that cannot be preloaded
    // or audited, a search path from LD_LIBRARY_PATH).
    RunResult list_with_variables(const std::string& path)
    {
        Launch launch = command({path, "--list", GetParam().neighbour});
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
    if (loader.path.rfind(ZIRVEN_OLD_ROOT, 0) == 0)
        if (std::optional<std::string> why = debian11_root_unavailable(ZIRVEN_OLD_ROOT))
            GTEST_SKIP() << *why;
    if (access(loader.path.c_str(), R_OK) != 0 || access(loader.neighbour.c_str(), R_OK) != 0)
        GTEST_SKIP() << loader.path << " is not here";
    if (loader.machine == Machine::aarch64)
        if (std::optional<std::string> why = aarch64_emulation_unavailable())
            GTEST_SKIP() << *why;
    const std::string original = read_file(loader.path);
    std::vector<std::byte> image = bytes_of(original);
    const zirven::LoaderEnvironmentSeal seal = zirven::seal_loader_environment(image, loader.machine, loader.path);
    EXPECT_EQ(seal.sealed, ALL);
    EXPECT_TRUE(seal.unsealed.empty());
    const std::string sealed = text_of(image);
    // One byte of an x86-64 immediate, one aarch64 instruction, per variable.
    const std::size_t unit = loader.machine == Machine::aarch64 ? 4 : 1;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < sealed.size(); i += unit)
        changed += sealed.compare(i, unit, original, i, unit) != 0;
    EXPECT_EQ(changed, 3u) << "one place per variable";

    const fs::path sealed_path = scratch_ / "ld.so";
    write_file(sealed_path, sealed, 0755);
    const RunResult before = list_with_variables(loader.path);
    const RunResult after = list_with_variables(sealed_path.string());
    EXPECT_EQ(after.status, 0) << after.err;
    for (const char* trace : {"absent-preload.so", "absent-audit.so", "(LD_LIBRARY_PATH)"}) {
        EXPECT_NE(before.err.find(trace), std::string::npos) << "the loader as it came ignores it:\n" << before.err;
        EXPECT_EQ(after.err.find(trace), std::string::npos) << "the sealed loader still takes it:\n" << after.err;
    }
    // Sealing again finds nothing to change: the constants are gone.
    std::vector<std::byte> again = image;
    const zirven::LoaderEnvironmentSeal second = zirven::seal_loader_environment(again, loader.machine, loader.path);
    EXPECT_EQ(second.unsealed, ALL);
    EXPECT_EQ(again, image);
}

INSTANTIATE_TEST_SUITE_P(Loaders, SealedRealLoader, testing::ValuesIn(real_loaders()), CaseLabel());

// --- Crafted images -------------------------------------------------------------

// A 64-bit little-endian ELF image of machine with an executable segment
// holding code and a read-only one holding data.
ElfImage crafted(std::uint16_t machine, const std::string& code, const std::string& data)
{
    ElfImage image;
    image.machine = machine;
    image.load_all = false;
    image.segments = {{PT_LOAD, code, std::nullopt, std::nullopt, PF_R | PF_X}, {PT_LOAD, data}};
    return image;
}

std::vector<std::byte> crafted_image(std::uint16_t machine, const std::string& code, const std::string& data)
{
    return bytes_of(elf_image(crafted(machine, code, data)));
}

std::string raw(std::initializer_list<unsigned> values)
{
    std::string bytes;
    for (unsigned value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

std::string words(std::initializer_list<std::uint32_t> values)
{
    std::string bytes;
    for (std::uint32_t value : values)
        for (int shift = 0; shift < 32; shift += 8)
            bytes += static_cast<char>(value >> shift & 0xff);
    return bytes;
}

// The comparisons as glibc 2.36's x86-64 loader holds them.
const std::string X86_LIBRARY = raw({0x48, 0xb8}) + "LIBRARY_" + raw({0x48, 0x39, 0x01});  // movabs; cmp %rax,(%rcx)
const std::string X86_PRELOAD = raw({0x81, 0x39}) + "PREL";                              // cmpl $imm,(%rcx)
const std::string X86_AUDIT = raw({0x41, 0x81, 0x3c, 0x24}) + "AUDI";                    // cmpl $imm,(%r12), as 2.31
const std::string NOPS(16, '\x90');
// And as the aarch64 one: movz/movk into x2 (one unrelated load between, as
// in 2.31), cmp x1, x2; movz/movk into w2, cmp w1, w2.
const std::string ARM_LIBRARY =
    words({0xd2892982, 0xf9400001, 0xf2aa4842, 0xf2ca4822, 0xf2ebeb22, 0xeb02003f});
const std::string ARM_PRELOAD = words({0x528a4a02, 0x72a988a2, 0x6b02003f});
const std::string ARM_AUDIT = words({0x528aa822, 0x72a92882, 0x6b02003f});
const std::string ARM_NOP = words({0xd503201f});

struct CraftedCase {
    const char* label;
    std::uint16_t machine;
    std::string code;
    std::string data;
    std::vector<std::string_view> sealed;
    // What the code holds afterwards; empty: as it was.
    std::string code_after;
};

std::string with_equals(std::string text, std::string_view chunk)
{
    const std::size_t at = text.find(chunk);
    text[at + chunk.size() - 1] = '=';
    return text;
}

const std::string X86_ALL = X86_LIBRARY + NOPS + X86_PRELOAD + NOPS + X86_AUDIT;
const std::string ARM_ALL = ARM_LIBRARY + ARM_NOP + ARM_PRELOAD + ARM_NOP + ARM_AUDIT;

// The movk that holds the last two characters, with '=' as the last one.
std::string arm_sealed(std::string code)
{
    for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{0xf2ebeb22, 0xf2e7ab22},
                            {0x72a988a2, 0x72a7a8a2}, {0x72a92882, 0x72a7a882}}) {
        const std::string old_word = words({from}), new_word = words({to});
        code.replace(code.find(old_word), 4, new_word);
    }
    return code;
}

const CraftedCase CRAFTED[] = {
    {"X86_64AsTheLoadersHoldThem", EM_X86_64, X86_ALL, "", ALL,
     with_equals(with_equals(with_equals(X86_ALL, "LIBRARY_"), "PREL"), "AUDI")},
    {"X86_64WithoutThem", EM_X86_64, NOPS, "", {}, ""},
    // Only in data (the loader's string table of variables for secure mode).
    {"X86_64OnlyOutsideTheCode", EM_X86_64, NOPS, X86_ALL, {}, ""},
    // A second copy anywhere in the code: which one is the comparison?
    {"X86_64Twice", EM_X86_64, X86_ALL + NOPS + "LIBRARY_" + "PREL" + "AUDI", "", {}, ""},
    // The immediate loaded but not compared, or the bytes in another instruction.
    {"X86_64InOtherInstructions", EM_X86_64,
     raw({0x48, 0xb8}) + "LIBRARY_" + raw({0x48, 0x89, 0x01}) + raw({0xc7, 0x01}) + "PREL" + raw({0x05}) + "AUDI",
     "", {}, ""},
    {"Aarch64AsTheLoadersHoldThem", EM_AARCH64, ARM_ALL, "", ALL, arm_sealed(ARM_ALL)},
    {"Aarch64WithoutThem", EM_AARCH64, ARM_NOP + ARM_NOP, "", {}, ""},
    {"Aarch64Twice", EM_AARCH64, ARM_ALL + ARM_ALL, "", {}, ""},
    // Another move into the register between the parts, or no compare after them.
    {"Aarch64SequenceBroken", EM_AARCH64,
     words({0xd2892982, 0xd2800002, 0xf2aa4842, 0xf2ca4822, 0xf2ebeb22, 0xeb02003f}) +
         words({0x528a4a02, 0x72a988a2, 0xd503201f, 0xd503201f, 0xd503201f, 0xd503201f, 0x6b02003f}) +
         words({0x528aa822, 0x72a92882, 0x6b03003f}),
     "", {}, ""},
};

class SealedCraftedImage : public testing::TestWithParam<CraftedCase> {};

TEST_P(SealedCraftedImage, ChangesOnlyComparisonsInTheExpectedForm)
{
    const CraftedCase& c = GetParam();
    std::vector<std::byte> image = crafted_image(c.machine, c.code, c.data);
    const std::vector<std::byte> original = image;
    const Machine machine = c.machine == EM_AARCH64 ? Machine::aarch64 : Machine::x86_64;
    const zirven::LoaderEnvironmentSeal seal = zirven::seal_loader_environment(image, machine, "'crafted'");
    EXPECT_EQ(seal.sealed, c.sealed);
    EXPECT_EQ(seal.sealed.size() + seal.unsealed.size(), ALL.size());
    std::vector<std::byte> expected = original;
    if (!c.code_after.empty())
        std::memcpy(expected.data() + elf_segment_offset(crafted(c.machine, c.code, c.data), 0), c.code_after.data(),
                    c.code_after.size());
    EXPECT_EQ(text_of(image), text_of(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedCraftedImage, testing::ValuesIn(CRAFTED), CaseLabel());

// An image that is no loader of the machine asked for is refused, naming it.
TEST(SealedLoaderImage, RefusesAnImageOfAnotherMachineOrNoElfAtAll)
{
    for (auto [image, machine] : {std::pair{crafted_image(EM_AARCH64, ARM_ALL, ""), Machine::x86_64},
                                  std::pair{bytes_of(std::string(200, 'x')), Machine::x86_64},
                                  std::pair{bytes_of("\x7f" "ELF"), Machine::aarch64}}) {
        try {
            zirven::seal_loader_environment(image, machine, "'lib/ld.so'");
            ADD_FAILURE() << "not refused";
        } catch (const zirven::Error& error) {
            EXPECT_NE(std::string(error.what()).find("'lib/ld.so'"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace zirven_test
