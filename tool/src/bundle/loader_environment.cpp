/*
 * Puts a machine's entry instructions into the zero padding behind a loader's executable segment
 * and makes them the ELF entry point, so that they run first and then branch to the loader's own
 * entry. Damaged or foreign files raise Error, while a sound file that does not suit yields the
 * reason as text, and nullopt means that nothing stands in the way. The padding is checked before
 * the image is written, and the program header and ELF header change last, once the branch is in
 * place. A separate query tells whether a program's ELF header and load bias can be found once it
 * is mapped.
 */
#include "zirven/bundle/loader_environment.hpp"

#include "zirven/elf/elf_file.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/file_start.hpp"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <vector>

namespace zirven {

namespace {

// Rounds up to a multiple of alignment, which must not be zero: 0x2234 with 16 gives 0x2240, and
// 0x2240 stays as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// image's ELF header, its tables read on demand; throws Error (naming
// shown) for an image shorter than a header or with a table past its end.
ElfFile read_elf(std::span<const std::byte> image, const std::string& shown)
{
    if (image.size() < sizeof(Elf64_Ehdr))
        throw Error(shown + " is too short for an ELF file");
    return ElfFile(image, [shown](ElfDamage) -> void {
        throw Error("a header table of " + shown + " lies past its end");
    });
}

// Both ranges are half-open, so ranges that merely touch do not overlap: [0x2000, 0x2234) and
// [0x2234, 0x22c0) give false.
bool overlaps(std::uint64_t start, std::uint64_t end, std::uint64_t other_start, std::uint64_t other_end)
{
    return start < other_end && other_start < end;
}

} // namespace

std::optional<std::string> seal_loader_environment(std::span<std::byte> image, Machine machine,
                                                   const std::string& shown)
{
    ElfFile elf = read_elf(image, shown);
    const Elf64_Ehdr header = elf.header();
    const MachineProfile& profile = machine_profile(machine);
    if (!is_elf(std::as_bytes(std::span(header.e_ident))) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != profile.e_machine ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        throw Error(shown + " is not a 64-bit little-endian ELF file for " + std::string(machine_name(machine)));
    const LoaderEntryCode& code = profile.code().loader_entry;

    std::vector<Elf64_Phdr> segments;
    for (std::size_t i = 0; i < header.e_phnum; ++i)
        segments.push_back(elf.segment(i));
    // The executable segment that holds the entry point.
    auto holding = std::find_if(segments.begin(), segments.end(), [&](const Elf64_Phdr& s) {
        // Measured by p_filesz, not p_memsz: the entry point must have bytes in the file, since
        // its offset there is computed below.
        return s.p_type == PT_LOAD && (s.p_flags & PF_X) != 0 && s.p_vaddr <= header.e_entry &&
               header.e_entry < s.p_vaddr + s.p_filesz;
    });
    if (holding == segments.end())
        return "its entry point lies in no executable segment of its file";
    const std::size_t index = static_cast<std::size_t>(holding - segments.begin());
    Elf64_Phdr text = *holding;

    // Already sealed: the entry point holds the instructions (with their
    // branch, which differs from the template).
    if (fits(text.p_offset + (header.e_entry - text.p_vaddr), code.code.size(), image.size()) &&
        std::memcmp(image.data() + text.p_offset + (header.e_entry - text.p_vaddr), code.code.data(),
                    code.branch_at) == 0)
        return std::nullopt;

    // Memory beyond p_filesz is zero-filled data of the segment, and the instructions would land
    // on those addresses.
    if (text.p_filesz != text.p_memsz)
        return "its executable segment is longer in memory than in its file";
    const std::uint64_t end = text.p_offset + text.p_filesz;
    // With p_offset 0x1000, p_vaddr 0x401000 and p_filesz 0x1234, end is 0x2234, start is 0x2240
    // and start_address is 0x402240. Only the file offset is aligned here; the address follows
    // because ELF keeps p_offset and p_vaddr congruent modulo p_align.
    const std::uint64_t start = align_up(end, code.alignment);
    const std::uint64_t stop = start + code.code.size();
    const std::uint64_t start_address = text.p_vaddr + (start - text.p_offset);
    const std::uint64_t stop_address = start_address + code.code.size();
    if (!fits(end, stop - end, image.size()))
        return "its file ends right after its executable segment";
    // Begins at end rather than start, so the gap left by the alignment must be zero as well.
    const std::span<std::byte> room = image.subspan(end, stop - end);
    if (std::any_of(room.begin(), room.end(), [](std::byte b) { return b != std::byte{0}; }))
        return "the bytes after its executable segment are not padding";
    // The padding must be nobody's: not in another segment's file bytes or
    // its pages in memory, nor a section's, nor a header table's.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Elf64_Phdr& s = segments[i];
        if (i == index || s.p_filesz == 0)
            continue;
        if (overlaps(end, stop, s.p_offset, s.p_offset + s.p_filesz) && s.p_type == PT_LOAD)
            return "the padding after its executable segment belongs to another segment";
        if (s.p_type == PT_LOAD) {
            // Segments are mapped in whole pages, so another one claims memory from the start of
            // its first page: p_vaddr 0x403010 with p_align 0x1000 claims from 0x403000.
            const std::uint64_t page = std::max<std::uint64_t>(s.p_align, 4096);
            const std::uint64_t first = s.p_vaddr / page * page;
            if (overlaps(text.p_vaddr + text.p_memsz, stop_address, first, s.p_vaddr + s.p_memsz))
                return "the padding after its executable segment lies in another segment's pages";
        }
    }
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr section = elf.section(i);
        // An SHT_NOBITS section takes no bytes in the file, so its offset and size say nothing
        // about the padding.
        if (section.sh_type != SHT_NOBITS && section.sh_size != 0 &&
            overlaps(end, stop, section.sh_offset, section.sh_offset + section.sh_size))
            return "a section lies in the padding after its executable segment";
    }
    if (overlaps(end, stop, header.e_shoff, header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize) ||
        overlaps(end, stop, header.e_phoff, header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize))
        return "a header table lies in the padding after its executable segment";

    std::memcpy(room.data() + (start - end), code.code.data(), code.code.size());
    const std::span<std::byte> branch = image.subspan(start + code.branch_at, code.code.size() - code.branch_at);
    if (!code.write_branch(branch, start_address + code.branch_at, header.e_entry))
        return "its entry point is out of a branch's reach from its padding";
    // Negative, because the old entry lies before the padding: entry 0x401500 and start_address
    // 0x402240 give -0xd40. Being relative to the code's own start, it holds at whatever address
    // the loader is mapped.
    const std::int64_t distance = static_cast<std::int64_t>(header.e_entry - start_address);
    // Stored byte by byte, lowest first, so the result is little-endian on any host: -0xd40
    // becomes c0 f2 and then six ff bytes.
    for (std::size_t b = 0; b < 8; ++b)
        room[start - end + code.distance_at + b] = std::byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(distance) >> (8 * b)));
    // The segment must grow over the instructions to have them mapped; both sizes stay equal, so
    // no zero-filled part appears.
    text.p_filesz = text.p_memsz = stop - text.p_offset;
    // Indexing by sizeof(Elf64_Phdr) relies on the e_phentsize check above.
    store_struct(image, header.e_phoff + index * sizeof(Elf64_Phdr), text);
    Elf64_Ehdr changed = header;
    changed.e_entry = start_address;
    store_struct(image, 0, changed);
    return std::nullopt;
}

// Returns why a running program's ELF header or load bias could not be found, or nullopt when both
// can. A file that is not ET_DYN is mapped at its own addresses and needs no bias; for ET_DYN the
// bias is the program headers' actual address less the p_vaddr of PT_PHDR.
std::optional<std::string> bundled_entry_unfindable(std::span<const std::byte> image, const std::string& shown)
{
    ElfFile elf = read_elf(image, shown);
    const Elf64_Ehdr& header = elf.header();
    bool maps_start = false;
    bool tells_bias = header.e_type != ET_DYN;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr segment = elf.segment(i);
        maps_start = maps_start || (segment.p_type == PT_LOAD && segment.p_offset == 0 && segment.p_filesz != 0);
        tells_bias = tells_bias || segment.p_type == PT_PHDR;
    }
    if (!maps_start)
        return "no loadable segment maps its ELF header";
    if (!tells_bias)
        return "it is position-independent without a PT_PHDR segment";
    return std::nullopt;
}

} // namespace zirven
