// A 64-bit ELF file held in memory: its header, its sections by index and by
// name, its segments. Every offset is checked against the file's size, so a
// damaged file gives the caller's error, never a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zirven {

// [offset, offset + size) lies inside a file of file_size bytes. Never wraps.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) noexcept
{
    return offset <= file_size && size <= file_size - offset;
}

// A T copied out of image at offset, which the caller has checked.
template <typename T>
T load_struct(std::span<const std::byte> image, std::uint64_t offset) noexcept
{
    T value;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

template <typename T>
void store_struct(std::span<std::byte> image, std::uint64_t offset, const T& value) noexcept
{
    std::memcpy(image.data() + offset, &value, sizeof value);
}

// What an ElfFile found wrong.
enum class ElfDamage {
    header_outside,      // the ELF header or an entry of a header table lies past the end
    names_outside,       // the section name table lies past the end
    name_outside_table,  // a section's name starts past the end of the name table
    name_unterminated,   // a section's name runs to the end of the name table without a NUL
};

// How section names are read.
enum class NameRule {
    // Every name must lie inside the name table and end with a NUL.
    strict,
    // A name outside the table is none; one without a NUL runs to the end of
    // the table.
    lenient,
};

class ElfFile {
public:
    // Told of damage; it must throw, in the caller's own words.
    using OnDamage = std::function<void(ElfDamage)>;

    // Reads the ELF header (and nothing else yet). image must outlive this.
    ElfFile(std::span<const std::byte> image, OnDamage on_damage);

    const Elf64_Ehdr& header() const noexcept { return header_; }

    // The index-th entry of the section or program header table.
    Elf64_Shdr section(std::size_t index) const;
    Elf64_Phdr segment(std::size_t index) const;

    // The bytes of the section name table (section e_shstrndx).
    std::span<const std::byte> name_table() const;
    // The name of section; nullopt only under NameRule::lenient, for a name
    // outside the table.
    std::optional<std::string_view> section_name(const Elf64_Shdr& section, NameRule rule) const;
    // The indexes of the sections called name, in table order; the search
    // stops once it has found enough of them. Every name it passes is read
    // under rule.
    std::vector<std::size_t> sections_named(std::string_view name, NameRule rule, std::size_t enough) const;

private:
    [[noreturn]] void damaged(ElfDamage damage) const;

    std::span<const std::byte> image_;
    OnDamage on_damage_;
    Elf64_Ehdr header_{};
};

} // namespace zirven
