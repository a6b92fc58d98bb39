// What only x86-64 has: the renaming instructions in front of its loaders'
// entry (loader_environment.hpp), and its branch.
#include "zirven/elf/machine.hpp"

#include "zirven/format.h"

#include <cstring>

namespace zirven {

namespace {

// clang-format off
constexpr std::uint8_t CODE[] = {
    // start: the stack as the kernel laid it out
    0x48, 0x8b, 0x0c, 0x24,                    // 00:     mov    (%rsp),%rcx              argc
    0x48, 0x8d, 0x74, 0xcc, 0x10,              // 04:     lea    0x10(%rsp,%rcx,8),%rsi   envp
    0x48, 0x8b, 0x3e,                          // 09: 1:  mov    (%rsi),%rdi              the next variable
    0x48, 0x85, 0xff,                          // 0c:     test   %rdi,%rdi
    0x74, 0x38,                                // 0f:     je     6f                       none left
    0x48, 0x83, 0xc6, 0x08,                    // 11:     add    $0x8,%rsi
    0x48, 0x8d, 0x15, 0x7c, 0x00, 0x00, 0x00,  // 15:     lea    names(%rip),%rdx
    0x80, 0x3a, 0x00,                          // 1c: 2:  cmpb   $0x0,(%rdx)              no name left
    0x74, 0xe8,                                // 1f:     je     1b
    0x31, 0xc9,                                // 21:     xor    %ecx,%ecx
    0x0f, 0xb6, 0x04, 0x0a,                    // 23: 3:  movzbl (%rdx,%rcx,1),%eax
    0x84, 0xc0,                                // 27:     test   %al,%al                  the whole name matched
    0x74, 0x15,                                // 29:     je     5f
    0x38, 0x04, 0x0f,                          // 2b:     cmp    %al,(%rdi,%rcx,1)
    0x75, 0x05,                                // 2e:     jne    4f
    0x48, 0xff, 0xc1,                          // 30:     inc    %rcx
    0xeb, 0xee,                                // 33:     jmp    3b
    0x80, 0x3a, 0x00,                          // 35: 4:  cmpb   $0x0,(%rdx)              past this name
    0x48, 0x8d, 0x52, 0x01,                    // 38:     lea    0x1(%rdx),%rdx
    0x75, 0xf7,                                // 3c:     jne    4b
    0xeb, 0xdc,                                // 3e:     jmp    2b
    0xc6, 0x07, 0x5a,                          // 40: 5:  movb   $'Z',(%rdi)
    0xc6, 0x47, 0x01, 0x56,                    // 43:     movb   $'V',0x1(%rdi)
    0xeb, 0xc0,                                // 47:     jmp    1b
    // The loader run as a command takes itself for a program's interpreter
    // unless AT_ENTRY is its own entry point: an AT_ENTRY of these
    // instructions becomes the loader's entry.
    0x48, 0x8d, 0x15, 0xb0, 0xff, 0xff, 0xff,  // 49: 6:  lea    start(%rip),%rdx
    0x48, 0x8b, 0x0d, 0x39, 0x00, 0x00, 0x00,  // 50:     mov    distance(%rip),%rcx
    0x48, 0x01, 0xd1,                          // 57:     add    %rdx,%rcx                the loader's entry
    0x48, 0x83, 0xc6, 0x08,                    // 5a: 7:  add    $0x8,%rsi                the next auxv entry
    0x48, 0x8b, 0x06,                          // 5e:     mov    (%rsi),%rax
    0x48, 0x85, 0xc0,                          // 61:     test   %rax,%rax                AT_NULL
    0x74, 0x14,                                // 64:     je     9f
    0x48, 0x83, 0xc6, 0x08,                    // 66:     add    $0x8,%rsi
    0x48, 0x83, 0xf8, 0x09,                    // 6a:     cmp    $AT_ENTRY,%rax
    0x75, 0xea,                                // 6e:     jne    7b
    0x48, 0x39, 0x16,                          // 70:     cmp    %rdx,(%rsi)
    0x75, 0xe5,                                // 73:     jne    7b
    0x48, 0x89, 0x0e,                          // 75:     mov    %rcx,(%rsi)
    0xeb, 0xe0,                                // 78:     jmp    7b
    0x31, 0xc0,                                // 7a: 9:  xor    %eax,%eax                as the kernel left them
    0x31, 0xc9,                                // 7c:     xor    %ecx,%ecx
    0x31, 0xd2,                                // 7e:     xor    %edx,%edx
    0x31, 0xf6,                                // 80:     xor    %esi,%esi
    0x31, 0xff,                                // 82:     xor    %edi,%edi
    0xe9, 0x00, 0x00, 0x00, 0x00,              // 84:     jmp    <the loader's entry>
    0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,  // 89:     nopl   0x0(%rax)
    0, 0, 0, 0, 0, 0, 0, 0,                    // 90: distance: the loader's entry - start
    // 98: names: each with its '=', an empty one last
    'L', 'D', '_', 'L', 'I', 'B', 'R', 'A', 'R', 'Y', '_', 'P', 'A', 'T', 'H', '=', 0,
    'L', 'D', '_', 'P', 'R', 'E', 'L', 'O', 'A', 'D', '=', 0,
    'L', 'D', '_', 'A', 'U', 'D', 'I', 'T', '=', 0,
    0,
};
// clang-format on

constexpr std::size_t BRANCH_AT = 0x84;
constexpr std::size_t DISTANCE_AT = 0x90;

bool write_branch(std::span<std::byte> branch, std::uint64_t from, std::uint64_t to)
{
    const std::int64_t distance = static_cast<std::int64_t>(to - (from + 5));
    if (distance < INT32_MIN || distance > INT32_MAX)
        return false;
    const std::int32_t displacement = static_cast<std::int32_t>(distance);
    branch[0] = std::byte{0xe9};
    std::memcpy(branch.data() + 1, &displacement, sizeof displacement);  // little-endian
    return true;
}

} // namespace

const MachineCode& machine_code_x86_64()
{
    static_assert(CODE[BRANCH_AT] == 0xe9 && CODE[DISTANCE_AT - 7] == 0x0f);
    static_assert(CODE[0x42] == LOADER_VARIABLE_PRIVATE_PREFIX[0] && CODE[0x46] == LOADER_VARIABLE_PRIVATE_PREFIX[1],
                  "the private names that the redirection library gives back");
#if defined(__x86_64__)
    constexpr bool compiled_for = true;
#else
    constexpr bool compiled_for = false;
#endif
    static const MachineCode code{{CODE, BRANCH_AT, DISTANCE_AT, 16, write_branch}, compiled_for};
    return code;
}

} // namespace zirven
