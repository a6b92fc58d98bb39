/*
 * Gives bounds-checked access to the headers and section names of a 64-bit ELF image. The
 * constructor loads the file header, whose offsets and counts the other methods rely on; section
 * names are then found through the table that e_shstrndx selects. Damage goes to the callback
 * given at construction, which has to throw or end the program.
 */
#include "zirven/elf/elf_file.hpp"

#include <cstdlib>

namespace zirven {

ElfFile::ElfFile(std::span<const std::byte> image, OnDamage on_damage)
    : image_(image), on_damage_(std::move(on_damage))
{
    // If the image is too short, the callback runs before header_ has been loaded.
    if (!fits(0, sizeof(Elf64_Ehdr), image_.size()))
        damaged(ElfDamage::header_outside);
    header_ = load_struct<Elf64_Ehdr>(image_, 0);
}

void ElfFile::damaged(ElfDamage damage) const
{
    on_damage_(damage);
    // on_damage must not return: nothing here may go on with a damaged file.
    std::abort();
}

namespace {

// Where entry index of a table of entries of entry_size bytes at offset
// lies; false when that is past what 64 bits hold (the file's offset could
// otherwise wrap round to its start).
bool entry_offset(std::uint64_t offset, std::size_t index, std::size_t entry_size, std::uint64_t& at) noexcept
{
    // Entry 2 of a table at 64 with 56-byte entries lies at 64 + 2 * 56 = 176.
    return !__builtin_mul_overflow(static_cast<std::uint64_t>(index), entry_size, &at) &&
           !__builtin_add_overflow(at, offset, &at);
}

} // namespace

Elf64_Shdr ElfFile::section(std::size_t index) const
{
    std::uint64_t at = 0;
    // Only the file's bounds are checked, not e_shnum, so keeping the index within the table is up
    // to the caller.
    if (!entry_offset(header_.e_shoff, index, sizeof(Elf64_Shdr), at) || !fits(at, sizeof(Elf64_Shdr), image_.size()))
        damaged(ElfDamage::header_outside);
    return load_struct<Elf64_Shdr>(image_, at);
}

Elf64_Phdr ElfFile::segment(std::size_t index) const
{
    std::uint64_t at = 0;
    if (!entry_offset(header_.e_phoff, index, sizeof(Elf64_Phdr), at) || !fits(at, sizeof(Elf64_Phdr), image_.size()))
        damaged(ElfDamage::header_outside);
    return load_struct<Elf64_Phdr>(image_, at);
}

std::span<const std::byte> ElfFile::name_table() const
{
    const Elf64_Shdr names = section(header_.e_shstrndx);
    if (!fits(names.sh_offset, names.sh_size, image_.size()))
        damaged(ElfDamage::names_outside);
    return image_.subspan(names.sh_offset, names.sh_size);
}

// The view points into the image and must not outlive it. Unless the rule is strict, an index
// outside the table gives nullopt and a name without a NUL runs to the table's end.
std::optional<std::string_view> ElfFile::section_name(const Elf64_Shdr& section, NameRule rule) const
{
    const std::span<const std::byte> table = name_table();
    if (section.sh_name >= table.size()) {
        if (rule == NameRule::strict)
            damaged(ElfDamage::name_outside_table);
        return std::nullopt;
    }
    std::string_view name(reinterpret_cast<const char*>(table.data()) + section.sh_name, table.size() - section.sh_name);
    const std::size_t end = name.find('\0');
    if (end == std::string_view::npos && rule == NameRule::strict)
        damaged(ElfDamage::name_unterminated);
    return name.substr(0, end);
}

std::vector<std::size_t> ElfFile::sections_named(std::string_view name, NameRule rule, std::size_t enough) const
{
    std::vector<std::size_t> found;
    // Stops once enough matches are found, so damaged names after that go unnoticed. A section
    // whose name is nullopt never equals the wanted name.
    for (std::size_t i = 0; i < header_.e_shnum && found.size() < enough; ++i)
        if (section_name(section(i), rule) == name)
            found.push_back(i);
    return found;
}

} // namespace zirven
