// The machine table: each row's facts agree with one another and with the
// Debian, glibc and musl conventions they come from, every way to a row (its
// name, its e_machine, a copy of it) leads back to that row, and the row
// that the tool takes for its own is the machine it was compiled for.
#include "zirven/elf/machine.hpp"

#include "support/cases.hpp"
#include "support/machine_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using zirven::Machine;
using zirven::MachineProfile;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

using zirven_test::MachineRowCase;

class MachineRow : public testing::TestWithParam<MachineRowCase> {};

TEST_P(MachineRow, PathsAndLoadersFollowItsNameAndTriplet)
{
    const MachineProfile& row = GetParam().row;
    const std::string name(row.name);
    const std::string triplet(row.multiarch);
    EXPECT_EQ(triplet.rfind(name + "-linux-", 0), 0u) << triplet;
    EXPECT_EQ(row.lib, "lib/" + triplet);
    ASSERT_GE(row.default_dirs.size(), 2u);
    EXPECT_EQ(row.default_dirs[0], "/lib/" + triplet);
    EXPECT_EQ(row.default_dirs[1], "/usr/lib/" + triplet);
    EXPECT_EQ(row.gconv_dir, "/usr/lib/" + triplet + "/gconv");
    EXPECT_EQ(row.musl_loader, "ld-musl-" + name + ".so.1");
    EXPECT_EQ(row.loader.rfind("ld-linux-", 0), 0u) << row.loader;
    EXPECT_EQ(row.cache_flags & 0xff, 0x03) << "an ld.so.cache entry of a glibc library";
    // The platform is one of the names that old loaders combine.
    EXPECT_NE(std::find(row.legacy_names.begin(), row.legacy_names.end(), row.platform), row.legacy_names.end());
    EXPECT_NE(std::find(row.legacy_names.begin(), row.legacy_names.end(), "tls"), row.legacy_names.end());
    EXPECT_EQ(row.template_name.rfind("zirven-launcher-template", 0), 0u) << row.template_name;
}

TEST_P(MachineRow, EveryWayToItLeadsBackToIt)
{
    const MachineProfile& copy = GetParam().row;
    const Machine machine = copy.machine;
    EXPECT_EQ(machine->name, copy.name) << "a copy knows its row";
    EXPECT_EQ(zirven::machine_named(copy.name), machine);
    EXPECT_EQ(zirven::machine_of_elf(copy.e_machine), machine);
    EXPECT_EQ(zirven::profile_of_elf(copy.e_machine), &machine.profile());
    EXPECT_EQ(zirven::elf_machine_text(copy.e_machine), copy.name);
    EXPECT_EQ(zirven::machine_name(machine), copy.name);
    const std::vector<Machine> from = zirven::machines_from(machine);
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.front(), machine);
    const std::vector<Machine> all = zirven::machines();
    EXPECT_TRUE(std::is_permutation(from.begin(), from.end(), all.begin(), all.end()));
}

// The instructions in front of its loader: the branch and the distance lie
// inside them, the distance is left for sealing to fill, and the names that
// they rename follow.
TEST_P(MachineRow, ItsLoaderEntryHoldsItsBranchDistanceAndNames)
{
    const zirven::LoaderEntryCode& entry = GetParam().row.code().loader_entry;
    ASSERT_NE(entry.write_branch, nullptr);
    EXPECT_LT(entry.branch_at, entry.distance_at);
    ASSERT_LE(entry.distance_at + 8, entry.code.size());
    EXPECT_TRUE(std::all_of(entry.code.begin() + entry.distance_at, entry.code.begin() + entry.distance_at + 8,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(entry.alignment & (entry.alignment - 1), 0u);
    const std::string tail(entry.code.begin() + entry.distance_at + 8, entry.code.end());
    EXPECT_EQ(tail, std::string("LD_LIBRARY_PATH=\0LD_PRELOAD=\0LD_AUDIT=\0\0", 40));
}

INSTANTIATE_TEST_SUITE_P(Rows, MachineRow, testing::ValuesIn(zirven_test::machine_row_cases()), CaseLabel());

TEST(MachineTable, NamesAndMachinesAreUniqueAndOneIsTheToolsOwn)
{
    std::set<std::string_view> names;
    std::set<std::uint16_t> e_machines;
    std::vector<Machine> compiled_for;
    for (const MachineProfile& row : zirven::machine_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(e_machines.insert(row.e_machine).second) << row.name;
        if (row.code().compiled_for)
            compiled_for.push_back(row.machine);
    }
    EXPECT_EQ(compiled_for, std::vector<Machine>{zirven::this_machine()});
    // This test program is compiled as the tool is.
    EXPECT_EQ(zirven::elf_machine_of_file("/proc/self/exe"), zirven::this_machine()->e_machine);
}

TEST(MachineTable, OtherNamesAndMachinesHaveNoRow)
{
    EXPECT_EQ(zirven::machine_named("sparc64"), std::nullopt);
    EXPECT_EQ(zirven::machine_named(""), std::nullopt);
    EXPECT_EQ(zirven::machine_of_elf(EM_RISCV), std::nullopt);
    EXPECT_EQ(zirven::profile_of_elf(EM_RISCV), nullptr);
    EXPECT_EQ(zirven::elf_machine_text(EM_RISCV), "ELF machine 243");
}

TEST(MachineTable, NamesListEveryRowInItsOrder)
{
    const std::string listed = zirven::machine_names("--arch ", " or ");
    std::size_t at = 0;
    for (const MachineProfile& row : zirven::machine_table()) {
        at = listed.find("--arch " + std::string(row.name), at);
        ASSERT_NE(at, std::string::npos) << listed;
    }
    const std::string last = (zirven::machine_table().size() > 1 ? " or --arch " : "--arch ") +
                             std::string(zirven::machine_table().back().name);
    ASSERT_GE(listed.size(), last.size());
    EXPECT_EQ(listed.substr(listed.size() - last.size()), last);
}

// e_machine is read in the byte order that the header's EI_DATA names.
struct HeaderCase {
    const char* label;
    std::vector<unsigned char> header;
    std::optional<std::uint16_t> e_machine;
};

std::vector<unsigned char> header_of(unsigned char data, unsigned char first, unsigned char second)
{
    std::vector<unsigned char> header(EI_NIDENT + 4, 0);
    std::memcpy(header.data(), ELFMAG, SELFMAG);
    header[EI_DATA] = data;
    header[EI_NIDENT + 2] = first;
    header[EI_NIDENT + 3] = second;
    return header;
}

const HeaderCase HEADER_CASES[] = {
    {"little_endian", header_of(ELFDATA2LSB, EM_AARCH64, 0), EM_AARCH64},
    {"big_endian", header_of(ELFDATA2MSB, 0, EM_SPARCV9), EM_SPARCV9},
    {"both_bytes", header_of(ELFDATA2LSB, 0x34, 0x12), 0x1234},
    {"too_short", std::vector<unsigned char>(EI_NIDENT + 3, 0), std::nullopt},
};

class ElfMachineIn : public testing::TestWithParam<HeaderCase> {};

TEST_P(ElfMachineIn, ReadsItInTheHeadersByteOrder)
{
    const HeaderCase& c = GetParam();
    EXPECT_EQ(zirven::elf_machine_in(std::as_bytes(std::span(c.header))), c.e_machine);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfMachineIn, testing::ValuesIn(HEADER_CASES), CaseLabel());

} // namespace
