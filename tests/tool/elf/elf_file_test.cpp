// Reading a 64-bit ELF file held in memory: sections found by name under the
// strict and the lenient rule, and every offset that the file gives checked,
// so that damage is reported as what it is and never read past the end, or
// from a place that an offset wrapped round to.
#include "zirven/elf/elf_file.hpp"

#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <elf.h>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zirven::ElfDamage;
using zirven::ElfFile;
using zirven::NameRule;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

constexpr char NAMES[] = "\0.text\0.shstrtab";  // ".shstrtab" ends with the array's NUL
constexpr std::uint32_t TEXT_NAME = 1;
constexpr std::uint32_t NAMES_NAME = 7;

// A file of three sections (none, ".text", ".shstrtab") and one segment:
// the header, the section table, the program header table, the names.
struct Image {
    Elf64_Ehdr header{};
    Elf64_Shdr sections[3]{};
    Elf64_Phdr segment{};
    char names[sizeof NAMES]{};
    std::size_t size = sizeof(Elf64_Ehdr) + sizeof sections + sizeof segment + sizeof names;

    Image()
    {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_shoff = sizeof(Elf64_Ehdr);
        header.e_shnum = 3;
        header.e_shstrndx = 2;
        header.e_phoff = sizeof(Elf64_Ehdr) + sizeof sections;
        header.e_phnum = 1;
        sections[1].sh_name = TEXT_NAME;
        sections[2].sh_name = NAMES_NAME;
        sections[2].sh_offset = sizeof(Elf64_Ehdr) + sizeof sections + sizeof segment;
        sections[2].sh_size = sizeof NAMES;
        segment.p_type = PT_LOAD;
        std::memcpy(names, NAMES, sizeof NAMES);
    }

    std::vector<std::byte> bytes() const
    {
        std::vector<std::byte> out(sizeof(Elf64_Ehdr) + sizeof sections + sizeof segment + sizeof names);
        std::byte* at = out.data();
        for (const auto& [part, length] : {std::pair<const void*, std::size_t>{&header, sizeof header},
                                           {sections, sizeof sections},
                                           {&segment, sizeof segment},
                                           {names, sizeof names}}) {
            std::memcpy(at, part, length);
            at += length;
        }
        out.resize(std::min(size, out.size()));
        return out;
    }
};

// How on_damage reports: it must not return.
struct Damaged {
    ElfDamage damage;
};

// What a reader of the image gets: the sections called ".text" and
// ".shstrtab" under rule, and the name of ".text"'s section, or the damage;
// with only, what only does and nothing else.
struct Read {
    std::vector<std::size_t> text;
    std::vector<std::size_t> names;
    std::optional<std::string> text_name;
    std::optional<ElfDamage> damage;
};

Read read(const std::vector<std::byte>& bytes, NameRule rule, const std::function<void(const ElfFile&)>& only)
{
    Read got;
    try {
        const ElfFile file(bytes, [](ElfDamage damage) { throw Damaged{damage}; });
        if (only) {
            only(file);
            return got;
        }
        got.text = file.sections_named(".text", rule, 4);
        got.names = file.sections_named(".shstrtab", rule, 4);
        const std::optional<std::string_view> name = file.section_name(file.section(1), rule);
        if (name)
            got.text_name = std::string(*name);
    } catch (const Damaged& damaged) {
        got.damage = damaged.damage;
    }
    return got;
}

struct ElfCase {
    const char* label;
    std::function<void(Image&)> damage;
    NameRule rule;
    std::optional<ElfDamage> expected;  // nothing: read as below
    std::vector<std::size_t> text = {};
    std::optional<std::string> text_name = std::nullopt;
    std::function<void(const ElfFile&)> only = nullptr;  // a read of its own instead
};

class ElfFileReading : public testing::TestWithParam<ElfCase> {};

TEST_P(ElfFileReading, FindsSectionsOrNamesTheDamage)
{
    const ElfCase& c = GetParam();
    Image image;
    c.damage(image);
    const Read got = read(image.bytes(), c.rule, c.only);
    EXPECT_EQ(got.damage, c.expected);
    if (c.expected)
        return;
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.text_name, c.text_name);
}

constexpr std::uint64_t WRAP = std::numeric_limits<std::uint64_t>::max();

const ElfCase ELF_CASES[] = {
    {"sound_strict", [](Image&) {}, NameRule::strict, std::nullopt, {1}, ".text"},
    {"sound_lenient", [](Image&) {}, NameRule::lenient, std::nullopt, {1}, ".text"},
    {"shorter_than_its_header", [](Image& i) { i.size = sizeof(Elf64_Ehdr) - 1; }, NameRule::lenient,
     ElfDamage::header_outside},
    {"section_table_past_the_end", [](Image& i) { i.header.e_shoff = i.size - sizeof(Elf64_Shdr) + 1; },
     NameRule::lenient, ElfDamage::header_outside},
    // An offset near the top that an entry's index carries round to the
    // file's start, where the ELF header would be read as a section.
    {"section_offset_wraps_round", [](Image& i) { i.header.e_shoff = WRAP - 2 * sizeof(Elf64_Shdr) + 1; },
     NameRule::lenient, ElfDamage::header_outside,
     {}, std::nullopt, [](const ElfFile& file) { file.name_table(); }},
    {"segment_table_past_the_end", [](Image& i) { i.header.e_phoff = i.size; }, NameRule::lenient,
     ElfDamage::header_outside, {}, std::nullopt, [](const ElfFile& file) { file.segment(0); }},
    {"segment_offset_wraps_round", [](Image& i) { i.header.e_phoff = WRAP - 2 * sizeof(Elf64_Phdr) + 1; },
     NameRule::lenient, ElfDamage::header_outside, {}, std::nullopt, [](const ElfFile& file) { file.segment(2); }},
    {"name_table_past_the_end", [](Image& i) { i.sections[2].sh_size = sizeof NAMES + 1; }, NameRule::lenient,
     ElfDamage::names_outside},
    {"name_table_index_past_the_section_table", [](Image& i) { i.header.e_shstrndx = 200; }, NameRule::lenient,
     ElfDamage::header_outside},
    {"name_outside_the_table_strict", [](Image& i) { i.sections[1].sh_name = sizeof NAMES; }, NameRule::strict,
     ElfDamage::name_outside_table},
    // Lenient: that section has no name, and the others are still found.
    {"name_outside_the_table_lenient", [](Image& i) { i.sections[1].sh_name = sizeof NAMES; }, NameRule::lenient,
     std::nullopt, {}, std::nullopt},
    // The table cut before ".shstrtab"'s NUL.
    {"name_unterminated_strict", [](Image& i) { i.sections[2].sh_size = sizeof NAMES - 1; }, NameRule::strict,
     ElfDamage::name_unterminated},
    // Lenient: the name runs to the table's end, which is still ".shstrtab".
    {"name_unterminated_lenient", [](Image& i) { i.sections[2].sh_size = sizeof NAMES - 1; }, NameRule::lenient,
     std::nullopt, {1}, ".text"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ElfFileReading, testing::ValuesIn(ELF_CASES), CaseLabel());

TEST(ElfFileReading, TheSearchStopsAtEnoughAndKeepsTableOrder)
{
    Image image;
    image.sections[0].sh_name = TEXT_NAME;  // a second ".text", before the first
    const std::vector<std::byte> bytes = image.bytes();
    const ElfFile file(bytes, [](ElfDamage damage) { throw Damaged{damage}; });
    EXPECT_EQ(file.sections_named(".text", NameRule::strict, 4), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(file.sections_named(".text", NameRule::strict, 1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(file.sections_named(".shstrtab", NameRule::strict, 4), (std::vector<std::size_t>{2}));
    EXPECT_EQ(file.header().e_machine, EM_X86_64);
}

} // namespace
