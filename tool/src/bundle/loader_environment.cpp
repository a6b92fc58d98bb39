#include "zirven/bundle/loader_environment.hpp"

#include "zirven/elf/elf_file.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zirven {

namespace {

// A variable's name ends at its first '=': a constant holding one matches
// no name.
constexpr std::byte SEALED_BYTE{'='};

// What the loader compares of each variable's name after "LD_" as one
// immediate: the part whose last byte changes.
struct Comparison {
    std::string_view variable;
    std::string_view chunk;
};

constexpr Comparison COMPARISONS[] = {
    {SEALED_LOADER_VARIABLES[0], "LIBRARY_"},
    {SEALED_LOADER_VARIABLES[1], "PREL"},
    {SEALED_LOADER_VARIABLES[2], "AUDI"},
};
static_assert(std::size(COMPARISONS) == std::size(SEALED_LOADER_VARIABLES));
static_assert(COMPARISONS[0].variable == "LD_LIBRARY_PATH" && COMPARISONS[1].variable == "LD_PRELOAD" &&
              COMPARISONS[2].variable == "LD_AUDIT");

// Bytes to write over the image at offset.
struct Patch {
    std::size_t offset = 0;
    std::vector<std::byte> bytes;
};

// A loader's executable segment: its bytes and where they start in the image.
struct Code {
    std::span<const std::byte> bytes;
    std::size_t offset = 0;
};

std::vector<Code> executable_segments(std::span<const std::byte> image, const MachineProfile& machine,
                                      const std::string& shown)
{
    auto damaged = [&](ElfDamage) -> void { throw Error("a program header of " + shown + " lies past its end"); };
    if (image.size() < sizeof(Elf64_Ehdr))
        throw Error(shown + " is too short for an ELF file");
    ElfFile elf(image, damaged);
    const Elf64_Ehdr& header = elf.header();
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != machine.e_machine ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        throw Error(shown + " is not a 64-bit little-endian ELF file for " +
                    std::string(machine_name(machine.machine)));
    std::vector<Code> segments;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr segment = elf.segment(i);
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
            continue;
        if (!fits(segment.p_offset, segment.p_filesz, image.size()))
            damaged(ElfDamage::header_outside);
        segments.push_back({image.subspan(segment.p_offset, segment.p_filesz), segment.p_offset});
    }
    return segments;
}

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t at)
{
    return std::to_integer<std::uint8_t>(bytes[at]);
}

// --- x86-64 ------------------------------------------------------------------

// The 8 bytes at at are the immediate of "movabs $imm, %reg" (REX.W B8+reg)
// and the next instruction compares a 64-bit operand with that register
// ("cmp %reg, r/m64" or "cmp r/m64, %reg").
bool movabs_then_compare(std::span<const std::byte> code, std::size_t at)
{
    if (at < 2 || code.size() - at < 8 + 3)
        return false;
    const std::uint8_t rex = byte_at(code, at - 2), opcode = byte_at(code, at - 1);
    if ((rex & 0xfe) != 0x48 || opcode < 0xb8 || opcode > 0xbf)
        return false;
    const unsigned reg = (opcode - 0xb8u) | (rex & 1u) << 3;
    const std::size_t next = at + 8;
    const std::uint8_t next_rex = byte_at(code, next), next_opcode = byte_at(code, next + 1);
    const std::uint8_t modrm = byte_at(code, next + 2);
    if ((next_rex & 0xf8) != 0x48 || (next_opcode != 0x39 && next_opcode != 0x3b))
        return false;
    return ((modrm >> 3 & 7u) | (next_rex >> 2 & 1u) << 3) == reg;
}

// The 4 bytes at at are the immediate of "cmp r/m32, imm32" (an optional
// REX without W, 81 /7, ModRM, SIB and displacement as ModRM asks) or of
// its short form for %eax (3D).
bool compare_with_imm32(std::span<const std::byte> code, std::size_t at)
{
    if (at >= 1 && byte_at(code, at - 1) == 0x3d)
        return true;
    // The instruction's bytes before the immediate: opcode, ModRM and at
    // most a REX prefix, a SIB byte and a 4-byte displacement.
    for (std::size_t length = 2; length <= 8 && length <= at; ++length) {
        std::size_t p = at - length;
        const std::uint8_t first = byte_at(code, p);
        if ((first & 0xf0) == 0x40) {
            if ((first & 0x08) != 0)
                continue;
            ++p;
        }
        if (at - p < 2 || byte_at(code, p) != 0x81)
            continue;
        const std::uint8_t modrm = byte_at(code, p + 1);
        p += 2;
        if ((modrm >> 3 & 7) != 7)
            continue;
        const unsigned mod = modrm >> 6, rm = modrm & 7u;
        unsigned base = 0;
        if (mod != 3 && rm == 4) {
            if (p >= at)
                continue;
            base = byte_at(code, p) & 7u;
            ++p;
        }
        std::size_t displacement = 0;
        if (mod == 1)
            displacement = 1;
        else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && rm == 4 && base == 5))
            displacement = 4;
        if (p + displacement == at)
            return true;
    }
    return false;
}

std::optional<Patch> x86_64_patch(const std::vector<Code>& segments, std::string_view chunk)
{
    const auto* needle = reinterpret_cast<const std::byte*>(chunk.data());
    std::size_t occurrences = 0;
    std::optional<Patch> patch;
    for (const Code& code : segments) {
        for (auto at = std::search(code.bytes.begin(), code.bytes.end(), needle, needle + chunk.size());
             at != code.bytes.end(); at = std::search(at + 1, code.bytes.end(), needle, needle + chunk.size())) {
            ++occurrences;
            const auto offset = static_cast<std::size_t>(at - code.bytes.begin());
            const bool expected = chunk.size() == 8 ? movabs_then_compare(code.bytes, offset)
                                                    : compare_with_imm32(code.bytes, offset);
            if (expected)
                patch = Patch{code.offset + offset + chunk.size() - 1, {SEALED_BYTE}};
        }
    }
    // The bytes anywhere else in the code could be the same constant used
    // in a way that this reading does not know.
    if (occurrences != 1)
        return std::nullopt;
    return patch;
}

// --- aarch64 -----------------------------------------------------------------

// A MOVZ or MOVK: 16 bits of a constant put into a register.
struct Move {
    bool keep = false;  // MOVK: the register's other bits stay
    bool wide = false;  // an X register
    unsigned shift = 0; // in units of 16 bits
    std::uint16_t immediate = 0;
    unsigned reg = 0;
};

constexpr std::uint32_t IMMEDIATE16_MASK = 0xffffu << 5;

std::uint32_t word_at(std::span<const std::byte> code, std::size_t at)
{
    return static_cast<std::uint32_t>(byte_at(code, at)) | static_cast<std::uint32_t>(byte_at(code, at + 1)) << 8 |
           static_cast<std::uint32_t>(byte_at(code, at + 2)) << 16 |
           static_cast<std::uint32_t>(byte_at(code, at + 3)) << 24;
}

std::optional<Move> decode_move(std::uint32_t word)
{
    const std::uint32_t opcode = word >> 23 & 0xff;
    if (opcode != 0xa5 && opcode != 0xe5)
        return std::nullopt;
    return Move{opcode == 0xe5, (word >> 31) != 0, word >> 21 & 3, static_cast<std::uint16_t>(word >> 5 & 0xffff),
                word & 31};
}

// "cmp Rn, Rm" (SUBS to the zero register, shifted register form) with reg
// as either operand.
bool compares_register(std::uint32_t word, bool wide, unsigned reg)
{
    if ((word & 0x7f20001f) != 0x6b00001f || ((word >> 31) != 0) != wide)
        return false;
    return (word >> 16 & 31) == reg || (word >> 5 & 31) == reg;
}

// How far apart the instructions of one sequence may lie: the scheduler
// puts unrelated loads between them.
constexpr std::size_t WINDOW = 4;

std::optional<Patch> aarch64_patch(const std::vector<Code>& segments, std::string_view chunk)
{
    const std::size_t parts = chunk.size() / 2;
    const bool wide = parts == 4;
    auto half = [&](std::size_t k) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(chunk[2 * k]) |
                                          static_cast<unsigned char>(chunk[2 * k + 1]) << 8);
    };
    // The last byte is the high byte of the last part.
    const std::size_t changed = parts - 1;
    std::size_t sequences = 0;
    std::optional<Patch> patch;
    for (const Code& code : segments) {
        if (code.offset % 4 != 0)
            continue;
        const std::size_t words = code.bytes.size() / 4;
        for (std::size_t i = 0; i < words; ++i) {
            const std::optional<Move> first = decode_move(word_at(code.bytes, 4 * i));
            if (!first || first->keep || first->wide != wide || first->shift != 0 || first->immediate != half(0))
                continue;
            std::array<std::size_t, 4> at{i};
            bool complete = true;
            for (std::size_t k = 1; k < parts && complete; ++k) {
                complete = false;
                for (std::size_t j = at[k - 1] + 1; j <= at[k - 1] + WINDOW && j < words; ++j) {
                    const std::optional<Move> move = decode_move(word_at(code.bytes, 4 * j));
                    if (!move || move->reg != first->reg)
                        continue;
                    // Another move into the register breaks the sequence.
                    if (move->keep && move->wide == wide && move->shift == k && move->immediate == half(k)) {
                        at[k] = j;
                        complete = true;
                    }
                    break;
                }
            }
            if (!complete)
                continue;
            bool compared = false;
            for (std::size_t j = at[parts - 1] + 1; j <= at[parts - 1] + WINDOW && j < words && !compared; ++j)
                compared = compares_register(word_at(code.bytes, 4 * j), wide, first->reg);
            if (!compared)
                continue;
            ++sequences;
            const std::size_t offset = 4 * at[changed];
            std::uint32_t word = word_at(code.bytes, offset);
            const auto immediate = static_cast<std::uint32_t>((half(changed) & 0x00ffu) |
                                                              std::to_integer<std::uint32_t>(SEALED_BYTE) << 8);
            word = (word & ~IMMEDIATE16_MASK) | immediate << 5;
            patch = Patch{code.offset + offset,
                          {std::byte(word & 0xff), std::byte(word >> 8 & 0xff), std::byte(word >> 16 & 0xff),
                           std::byte(word >> 24)}};
        }
    }
    if (sequences != 1)
        return std::nullopt;
    return patch;
}

} // namespace

LoaderEnvironmentSeal seal_loader_environment(std::span<std::byte> image, Machine machine, const std::string& shown)
{
    const MachineProfile& profile = machine_profile(machine);
    const std::vector<Code> segments = executable_segments(image, profile, shown);
    // Every place is found in the image as it came, before anything changes.
    std::vector<std::optional<Patch>> patches;
    for (const Comparison& comparison : COMPARISONS)
        patches.push_back(machine == Machine::aarch64 ? aarch64_patch(segments, comparison.chunk)
                                                      : x86_64_patch(segments, comparison.chunk));
    LoaderEnvironmentSeal seal;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        if (!patches[i]) {
            seal.unsealed.push_back(COMPARISONS[i].variable);
            continue;
        }
        std::copy(patches[i]->bytes.begin(), patches[i]->bytes.end(), image.begin() + patches[i]->offset);
        seal.sealed.push_back(COMPARISONS[i].variable);
    }
    return seal;
}

} // namespace zirven
