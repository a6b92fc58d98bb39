// What only aarch64 has: the renaming instructions in front of its loaders'
// entry and its programs' entry (loader_environment.hpp), and its branch.
#include "zirven/elf/machine.hpp"

#include "zirven/format.h"

#include <array>
#include <cstring>

namespace zirven {

namespace {

// clang-format off
constexpr std::uint32_t CODE_WORDS[] = {
    // start, in front of the loader's entry: the stack as the kernel laid it
    // out. The loader's variables get their private names.
    0xf94003e1,  // 00: ldr x1, [sp]
    0x8b216fe2,  // 04: add x2, sp, x1, lsl #3
    0x91004042,  // 08: add x2, x2, #0x10
    0x52888988,  // 0c: mov w8, #0x444c
    0x528acb49,  // 10: mov w9, #0x565a
    0x9400004a,  // 14: bl 13c <rename>
    // Run as a command, glibc's loader takes itself for a program's
    // interpreter unless AT_ENTRY is its own entry point: an AT_ENTRY of
    // these instructions becomes the loader's entry. As an interpreter, the
    // loader goes on to the program through AT_ENTRY: it becomes back.
    0x10ffff44,  // 18: adr x4, 0 <start>
    0x58000be5,  // 1c: ldr x5, 198 <distance>
    0x8b0400a5,  // 20: add x5, x5, x4
    0x10000283,  // 24: adr x3, 74 <back>
    0xa8c11c46,  // 28: ldp x6, x7, [x2], #16
    0xb40000e6,  // 2c: cbz x6, 48 <start+0x48>
    0xf10024df,  // 30: cmp x6, #0x9
    0x54ffffa1,  // 34: b.ne 28 <start+0x28>
    0xeb0400ff,  // 38: cmp x7, x4
    0x9a8300a7,  // 3c: csel x7, x5, x3, eq
    0xf81f8047,  // 40: stur x7, [x2, #-8]
    0x17fffff9,  // 44: b 28 <start+0x28>
    // As the kernel left them.
    0xd2800001,  // 48: mov x1, #0x0
    0xd2800002,  // 4c: mov x2, #0x0
    0xd2800003,  // 50: mov x3, #0x0
    0xd2800004,  // 54: mov x4, #0x0
    0xd2800005,  // 58: mov x5, #0x0
    0xd2800006,  // 5c: mov x6, #0x0
    0xd2800007,  // 60: mov x7, #0x0
    0xd2800008,  // 64: mov x8, #0x0
    0xd2800009,  // 68: mov x9, #0x0
    0xd280001e,  // 6c: mov x30, #0x0
    0x14000400,  // 70: b <the loader's entry>
    // back, in front of the program's entry, once the loader is done: the
    // stack is as at start again, x0 holds the loader's finalizer for the
    // program. A landing pad for the loader's indirect branch, then the
    // auxiliary vector after the environment's end.
    0xd50324df,  // 74: bti jc
    0xf94003e1,  // 78: ldr x1, [sp]
    0x8b216fe2,  // 7c: add x2, sp, x1, lsl #3
    0x91004042,  // 80: add x2, x2, #0x10
    0xaa0203eb,  // 84: mov x11, x2
    0xf8408443,  // 88: ldr x3, [x2], #8
    0xb5ffffe3,  // 8c: cbnz x3, 88 <back+0x14>
    // AT_PHDR in x10, AT_PHNUM in x12, AT_SECURE in x13, AT_ENTRY's place in x14.
    0xd280000a,  // 90: mov x10, #0x0
    0xd280000c,  // 94: mov x12, #0x0
    0xd280000d,  // 98: mov x13, #0x0
    0xd280000e,  // 9c: mov x14, #0x0
    0xa8c11c46,  // a0: ldp x6, x7, [x2], #16
    0xb4000166,  // a4: cbz x6, d0 <back+0x5c>
    0xf1000cdf,  // a8: cmp x6, #0x3
    0x9a8a00ea,  // ac: csel x10, x7, x10, eq
    0xf10014df,  // b0: cmp x6, #0x5
    0x9a8c00ec,  // b4: csel x12, x7, x12, eq
    0xf1005cdf,  // b8: cmp x6, #0x17
    0x9a8d00ed,  // bc: csel x13, x7, x13, eq
    0xf10024df,  // c0: cmp x6, #0x9
    0x54fffee1,  // c4: b.ne a0 <back+0x2c>
    0xd100204e,  // c8: sub x14, x2, #0x8
    0x17fffff5,  // cc: b a0 <back+0x2c>
    // The variables get their own names back, unless the program runs with
    // privileges that its caller lacks: glibc's loader drops them from such
    // a program's environment, and neither it nor its children may get them.
    0xb50000ad,  // d0: cbnz x13, e4 <back+0x70>
    0xaa0b03e2,  // d4: mov x2, x11
    0x528acb48,  // d8: mov w8, #0x565a
    0x52888989,  // dc: mov w9, #0x444c
    0x94000017,  // e0: bl 13c <rename>
    // The program's entry: its ELF header's e_entry, both moved by the load
    // bias (AT_PHDR less PT_PHDR's address), the header found in the
    // segment that maps the file's start. AT_ENTRY names it again; x16, the
    // register that a program's landing pad takes an indirect branch from.
    0xd280000f,  // e4: mov x15, #0x0
    0xd2800010,  // e8: mov x16, #0x0
    0xaa0a03eb,  // ec: mov x11, x10
    0xb40001cc,  // f0: cbz x12, 128 <back+0xb4>
    0xb9400166,  // f4: ldr w6, [x11]
    0x710018df,  // f8: cmp w6, #0x6
    0x54000061,  // fc: b.ne 108 <back+0x94>
    0xf9400967,  // 100: ldr x7, [x11, #16]
    0xcb07014f,  // 104: sub x15, x10, x7
    0x710004df,  // 108: cmp w6, #0x1
    0x54000081,  // 10c: b.ne 11c <back+0xa8>
    0xf9400567,  // 110: ldr x7, [x11, #8]
    0xb5000047,  // 114: cbnz x7, 11c <back+0xa8>
    0xf9400970,  // 118: ldr x16, [x11, #16]
    0x9100e16b,  // 11c: add x11, x11, #0x38
    0xd100058c,  // 120: sub x12, x12, #0x1
    0x17fffff3,  // 124: b f0 <back+0x7c>
    0x8b0f0210,  // 128: add x16, x16, x15
    0xf9400e10,  // 12c: ldr x16, [x16, #24]
    0x8b0f0210,  // 130: add x16, x16, x15
    0xf90001d0,  // 134: str x16, [x14]
    0xd61f0200,  // 138: br x16
    // rename: for each variable from x2 on whose name starts with the two
    // letters in w8 and goes on as one of names, writes w9 over those two;
    // returns with x2 past the environment's end. Uses x3 to x7.
    0xf8408443,  // 13c: ldr x3, [x2], #8
    0xb4000283,  // 140: cbz x3, 190 <rename+0x54>
    0x79400065,  // 144: ldrh w5, [x3]
    0x6b0800bf,  // 148: cmp w5, w8
    0x54ffff81,  // 14c: b.ne 13c <rename>
    0x10000284,  // 150: adr x4, 1a0 <names>
    0x39400085,  // 154: ldrb w5, [x4]
    0x34ffff25,  // 158: cbz w5, 13c <rename>
    0xd2800046,  // 15c: mov x6, #0x2
    0x38666885,  // 160: ldrb w5, [x4, x6]
    0x34000125,  // 164: cbz w5, 188 <rename+0x4c>
    0x38666867,  // 168: ldrb w7, [x3, x6]
    0x6b0700bf,  // 16c: cmp w5, w7
    0x54000061,  // 170: b.ne 17c <rename+0x40>
    0x910004c6,  // 174: add x6, x6, #0x1
    0x17fffffa,  // 178: b 160 <rename+0x24>
    0x38401485,  // 17c: ldrb w5, [x4], #1
    0x35ffffe5,  // 180: cbnz w5, 17c <rename+0x40>
    0x17fffff4,  // 184: b 154 <rename+0x18>
    0x79000069,  // 188: strh w9, [x3]
    0x17ffffec,  // 18c: b 13c <rename>
    0xd65f03c0,  // 190: ret
    0xd503201f,  // 194: nop
    0x00000000,  // 198: distance: the loader's entry - start
    0x00000000,
};
// clang-format on

// "ZV" as one little-endian halfword, in the moves at 0x10 and 0xd8.
static_assert(((CODE_WORDS[0x10 / 4] >> 5) & 0xffff) ==
                      (LOADER_VARIABLE_PRIVATE_PREFIX[0] | LOADER_VARIABLE_PRIVATE_PREFIX[1] << 8) &&
                  CODE_WORDS[0xd8 / 4] == ((CODE_WORDS[0x10 / 4] & ~0x1fu) | 8u),
              "the private names, written and given back");

// 1a0: names: each with its '=', and the array's NUL an empty one last.
constexpr char NAMES[] = "LD_LIBRARY_PATH=\0LD_PRELOAD=\0LD_AUDIT=\0";

constexpr std::size_t BRANCH_AT = 0x70;
constexpr std::size_t DISTANCE_AT = 0x198;
static_assert(sizeof CODE_WORDS == 0x1a0, "adr x4, names reaches 0x1a0");

// Instructions are little-endian words on every aarch64 Linux. Made at
// compile time: the table's rows are read during static initialization.
constexpr std::array<std::uint8_t, sizeof CODE_WORDS + sizeof NAMES> BYTES = [] {
    std::array<std::uint8_t, sizeof CODE_WORDS + sizeof NAMES> bytes{};
    for (std::size_t i = 0; i < std::size(CODE_WORDS); ++i)
        for (std::size_t b = 0; b < 4; ++b)
            bytes[i * 4 + b] = static_cast<std::uint8_t>(CODE_WORDS[i] >> (8 * b));
    for (std::size_t i = 0; i < sizeof NAMES; ++i)
        bytes[sizeof CODE_WORDS + i] = static_cast<std::uint8_t>(NAMES[i]);
    return bytes;
}();

bool write_branch(std::span<std::byte> branch, std::uint64_t from, std::uint64_t to)
{
    const std::int64_t distance = static_cast<std::int64_t>(to - from);
    if (distance % 4 != 0 || distance < -(std::int64_t{1} << 27) || distance >= (std::int64_t{1} << 27))
        return false;
    const std::uint32_t word = 0x14000000u | (static_cast<std::uint32_t>(distance / 4) & 0x03ffffffu);
    for (std::size_t b = 0; b < 4; ++b)
        branch[b] = std::byte(static_cast<std::uint8_t>(word >> (8 * b)));
    return true;
}

} // namespace

const MachineCode& machine_code_aarch64()
{
#if defined(__aarch64__)
    constexpr bool compiled_for = true;
#else
    constexpr bool compiled_for = false;
#endif
    static const MachineCode code{{BYTES, BRANCH_AT, DISTANCE_AT, 16, write_branch}, compiled_for};
    return code;
}

} // namespace zirven
