// What only aarch64 has: the renaming instructions in front of its loaders'
// entry (loader_environment.hpp), and its branch.
#include "zirven/elf/machine.hpp"

#include "zirven/format.h"

#include <array>
#include <cstring>

namespace zirven {

namespace {

// clang-format off
constexpr std::uint32_t CODE_WORDS[] = {
    // start: the stack as the kernel laid it out
    0xf94003e1,  // 00:     ldr   x1, [sp]               argc
    0x8b216fe2,  // 04:     add   x2, sp, x1, lsl #3
    0x91004042,  // 08:     add   x2, x2, #16            envp
    0xf8408443,  // 0c: 1:  ldr   x3, [x2], #8           the next variable
    0xb4000283,  // 10:     cbz   x3, 6f                 none left
    0x10000524,  // 14:     adr   x4, names
    0x39400085,  // 18: 2:  ldrb  w5, [x4]
    0x34ffff85,  // 1c:     cbz   w5, 1b                 no name left
    0xd2800006,  // 20:     mov   x6, #0
    0x38666885,  // 24: 3:  ldrb  w5, [x4, x6]
    0x34000125,  // 28:     cbz   w5, 5f                 the whole name matched
    0x38666867,  // 2c:     ldrb  w7, [x3, x6]
    0x6b0700bf,  // 30:     cmp   w5, w7
    0x54000061,  // 34:     b.ne  4f
    0x910004c6,  // 38:     add   x6, x6, #1
    0x17fffffa,  // 3c:     b     3b
    0x38401485,  // 40: 4:  ldrb  w5, [x4], #1           past this name
    0x35ffffe5,  // 44:     cbnz  w5, 4b
    0x17fffff4,  // 48:     b     2b
    0x52800b45,  // 4c: 5:  mov   w5, #'Z'
    0x39000065,  // 50:     strb  w5, [x3]
    0x52800ac5,  // 54:     mov   w5, #'V'
    0x39000465,  // 58:     strb  w5, [x3, #1]
    0x17ffffec,  // 5c:     b     1b
    // The loader run as a command takes itself for a program's interpreter
    // unless AT_ENTRY is its own entry point: an AT_ENTRY of these
    // instructions becomes the loader's entry.
    0x10fffd04,  // 60: 6:  adr   x4, start
    0x58000265,  // 64:     ldr   x5, distance
    0x8b0400a5,  // 68:     add   x5, x5, x4             the loader's entry
    0xa8c11c46,  // 6c: 7:  ldp   x6, x7, [x2], #16      the next auxv entry
    0xb40000e6,  // 70:     cbz   x6, 9f                 AT_NULL
    0xf10024df,  // 74:     cmp   x6, #AT_ENTRY
    0x54ffffa1,  // 78:     b.ne  7b
    0xeb0400ff,  // 7c:     cmp   x7, x4
    0x54ffff61,  // 80:     b.ne  7b
    0xf81f8045,  // 84:     stur  x5, [x2, #-8]
    0x17fffff9,  // 88:     b     7b
    0xd2800001,  // 8c: 9:  mov   x1, #0                 as the kernel left them
    0xd2800002,  // 90:     mov   x2, #0
    0xd2800003,  // 94:     mov   x3, #0
    0xd2800004,  // 98:     mov   x4, #0
    0xd2800005,  // 9c:     mov   x5, #0
    0xd2800006,  // a0:     mov   x6, #0
    0xd2800007,  // a4:     mov   x7, #0
    0x14000000,  // a8:     b     <the loader's entry>
    0xd503201f,  // ac:     nop
    0x00000000,  // b0: distance: the loader's entry - start
    0x00000000,
};
// clang-format on

static_assert(((CODE_WORDS[19] >> 5) & 0xffff) == LOADER_VARIABLE_PRIVATE_PREFIX[0] &&
                  ((CODE_WORDS[21] >> 5) & 0xffff) == LOADER_VARIABLE_PRIVATE_PREFIX[1],
              "the private names that the redirection library gives back");

// b8: names: each with its '=', and the array's NUL an empty one last.
constexpr char NAMES[] = "LD_LIBRARY_PATH=\0LD_PRELOAD=\0LD_AUDIT=\0";

constexpr std::size_t BRANCH_AT = 0xa8;
constexpr std::size_t DISTANCE_AT = 0xb0;
static_assert(sizeof CODE_WORDS == 0xb8, "adr x4, names reaches 0xb8");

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
