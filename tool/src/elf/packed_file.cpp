/*
 * Opens a file as a bare blob or as an ELF launcher that carries one, and hands back a view of the
 * blob's bytes. load_file maps the file and goes by its first bytes: ELF images go through
 * load_elf, which finds the payload section, reads the length in front of the blob and picks up
 * the settings. The blob is a span into the mapping, so the mapping is moved into the result and
 * both must live together. Whatever is neither kind ends in an Error that names the file.
 */
#include "zirven/elf/packed_file.hpp"

#include "zirven/archive/blob.hpp"
#include "zirven/elf/elf_file.hpp"
#include "zirven/format.h"
#include "zirven/system/file_start.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/little_endian.hpp"

#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The blob in the payload section of a packed executable, and its settings.
// Lenient where the launcher does not care (other sections' names), strict
// about the payload section.
LoadedFile load_elf(std::span<const std::byte> image, const fs::path& file)
{
    const ElfFile elf(image, [&](ElfDamage damage) {
        if (damage == ElfDamage::names_outside)
            throw Error(in_quotes(file) + " is a damaged ELF file: its section names lie past its end");
        throw Error(in_quotes(file) + " is a damaged ELF file: a header lies past its end");
    });
    const Elf64_Ehdr& header = elf.header();
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        throw Error(in_quotes(file) + " is not a 64-bit little-endian ELF file");
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        throw Error(in_quotes(file) + " has no usable section header table");
    elf.name_table();
    const std::vector<std::size_t> found = elf.sections_named(PAYLOAD_SECTION_NAME, NameRule::lenient, 1);
    if (found.empty())
        throw Error(in_quotes(file) + " is an ELF file without a " + PAYLOAD_SECTION_NAME +
                    " section: not a packed launcher");
    const Elf64_Shdr section = elf.section(found.front());
    // The least size matters to the length check below: with a section shorter than the length
    // field, its unsigned subtraction would wrap to a huge number and let every length pass.
    if (section.sh_type != SHT_PROGBITS || !fits(section.sh_offset, section.sh_size, image.size()) ||
        section.sh_size < PAYLOAD_LENGTH_SIZE)
        throw Error(in_quotes(file) + ": section " + PAYLOAD_SECTION_NAME + " is damaged");
    auto bytes = image.subspan(section.sh_offset, section.sh_size);
    const std::uint64_t length = read_u64_le(bytes);
    // Less than the section holds is accepted, and the blob is then cut to length.
    if (length > bytes.size() - PAYLOAD_LENGTH_SIZE)
        throw Error(in_quotes(file) + ": section " + PAYLOAD_SECTION_NAME + " says its blob has " +
                    std::to_string(length) + " bytes, but only " + std::to_string(bytes.size() - PAYLOAD_LENGTH_SIZE) +
                    " follow");
    auto blob = bytes.subspan(PAYLOAD_LENGTH_SIZE, length);

    LoadedFile loaded{{}, blob, true, std::nullopt, header.e_machine};
    const std::vector<std::size_t> settings = elf.sections_named(SETTINGS_SECTION_NAME, NameRule::lenient, 1);
    if (!settings.empty()) {
        const Elf64_Shdr at = elf.section(settings.front());
        // Unlike the payload, settings are optional: a section of another type or one reaching
        // past the image is passed over and leaves them unset.
        if (at.sh_type == SHT_PROGBITS && fits(at.sh_offset, at.sh_size, image.size()))
            loaded.settings = decode_settings(image.subspan(at.sh_offset, at.sh_size));
    }
    return loaded;
}

} // namespace

LoadedFile load_file(const fs::path& file)
{
    struct stat status {};
    MappedFile mapped = MappedFile::open(file, &status);
    const std::span<const std::byte> bytes = mapped.bytes();
    LoadedFile loaded;
    if (is_elf(bytes))
        loaded = load_elf(bytes, file);
    else if (starts_with_blob_magic(bytes))
        loaded.blob = bytes;
    else
        throw Error(in_quotes(file) + " is neither a blob (\"QZY\") nor a packed executable (ELF)");
    // The blob lies in the mapping, which stays where it is when moved.
    loaded.file = std::move(mapped);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes 0755.
    loaded.mode = status.st_mode & 07777;
    return loaded;
}

} // namespace zirven
