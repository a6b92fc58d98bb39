// What only x86-64 has: the renaming instructions in front of its loaders'
// entry and its programs' entry (loader_environment.hpp), and its branch.
#include "zirven/elf/machine.hpp"

#include "zirven/format.h"

#include <cstring>

namespace zirven {

namespace {

// clang-format off
constexpr std::uint8_t CODE[] = {
    // start, in front of the loader's entry: the stack as the kernel laid it
    // out. The loader's variables get their private names.
    0x48, 0x8b, 0x0c, 0x24,                      // 00: mov (%rsp),%rcx
    0x48, 0x8d, 0x74, 0xcc, 0x10,                // 04: lea 0x10(%rsp,%rcx,8),%rsi
    0x41, 0xb8, 0x4c, 0x44, 0x00, 0x00,          // 09: mov $0x444c,%r8d
    0x41, 0xb9, 0x5a, 0x56, 0x00, 0x00,          // 0f: mov $0x565a,%r9d
    0xe8, 0x0b, 0x01, 0x00, 0x00,                // 15: call 125 <rename>
    // Run as a command, glibc's loader takes itself for a program's
    // interpreter unless AT_ENTRY is its own entry point: an AT_ENTRY of
    // these instructions becomes the loader's entry. As an interpreter, the
    // loader goes on to the program through AT_ENTRY: it becomes back.
    0x48, 0x8d, 0x15, 0xdf, 0xff, 0xff, 0xff,    // 1a: lea -0x21(%rip),%rdx
    0x48, 0x8b, 0x0d, 0x48, 0x01, 0x00, 0x00,    // 21: mov 0x148(%rip),%rcx
    0x48, 0x01, 0xd1,                            // 28: add %rdx,%rcx
    0x48, 0x8d, 0x3d, 0x35, 0x00, 0x00, 0x00,    // 2b: lea 0x35(%rip),%rdi
    0x48, 0x8b, 0x06,                            // 32: mov (%rsi),%rax
    0x48, 0x83, 0xc6, 0x10,                      // 35: add $0x10,%rsi
    0x48, 0x85, 0xc0,                            // 39: test %rax,%rax
    0x74, 0x14,                                  // 3c: je 52 <start+0x52>
    0x48, 0x83, 0xf8, 0x09,                      // 3e: cmp $0x9,%rax
    0x75, 0xee,                                  // 42: jne 32 <start+0x32>
    0x48, 0x39, 0x56, 0xf8,                      // 44: cmp %rdx,-0x8(%rsi)
    0x48, 0x0f, 0x44, 0xf9,                      // 48: cmove %rcx,%rdi
    0x48, 0x89, 0x7e, 0xf8,                      // 4c: mov %rdi,-0x8(%rsi)
    0xeb, 0xe0,                                  // 50: jmp 32 <start+0x32>
    // As the kernel left them.
    0x31, 0xc0,                                  // 52: xor %eax,%eax
    0x31, 0xc9,                                  // 54: xor %ecx,%ecx
    0x31, 0xd2,                                  // 56: xor %edx,%edx
    0x31, 0xf6,                                  // 58: xor %esi,%esi
    0x31, 0xff,                                  // 5a: xor %edi,%edi
    0x45, 0x31, 0xc0,                            // 5c: xor %r8d,%r8d
    0x45, 0x31, 0xc9,                            // 5f: xor %r9d,%r9d
    0xe9, 0xfb, 0x0f, 0x00, 0x00,                // 62: jmp <the loader's entry>
    // back, in front of the program's entry, once the loader is done: the
    // stack is as at start again, rdx holds the loader's finalizer for the
    // program. The auxiliary vector after the environment's end.
    0xf3, 0x0f, 0x1e, 0xfa,                      // 67: endbr64
    0x49, 0x89, 0xd3,                            // 6b: mov %rdx,%r11
    0x48, 0x8b, 0x0c, 0x24,                      // 6e: mov (%rsp),%rcx
    0x48, 0x8d, 0x74, 0xcc, 0x10,                // 72: lea 0x10(%rsp,%rcx,8),%rsi
    0x48, 0x8b, 0x06,                            // 77: mov (%rsi),%rax
    0x48, 0x83, 0xc6, 0x08,                      // 7a: add $0x8,%rsi
    0x48, 0x85, 0xc0,                            // 7e: test %rax,%rax
    0x75, 0xf4,                                  // 81: jne 77 <back+0x10>
    0x31, 0xff,                                  // 83: xor %edi,%edi
    0x31, 0xc9,                                  // 85: xor %ecx,%ecx
    0x31, 0xd2,                                  // 87: xor %edx,%edx
    // AT_PHDR in rdi, AT_PHNUM in rcx, AT_SECURE in rdx, AT_ENTRY's place in r10.
    0x48, 0x8b, 0x06,                            // 89: mov (%rsi),%rax
    0x48, 0x83, 0xc6, 0x10,                      // 8c: add $0x10,%rsi
    0x48, 0x85, 0xc0,                            // 90: test %rax,%rax
    0x74, 0x27,                                  // 93: je bc <back+0x55>
    0x48, 0x83, 0xf8, 0x03,                      // 95: cmp $0x3,%rax
    0x48, 0x0f, 0x44, 0x7e, 0xf8,                // 99: cmove -0x8(%rsi),%rdi
    0x48, 0x83, 0xf8, 0x05,                      // 9e: cmp $0x5,%rax
    0x48, 0x0f, 0x44, 0x4e, 0xf8,                // a2: cmove -0x8(%rsi),%rcx
    0x48, 0x83, 0xf8, 0x17,                      // a7: cmp $0x17,%rax
    0x48, 0x0f, 0x44, 0x56, 0xf8,                // ab: cmove -0x8(%rsi),%rdx
    0x48, 0x83, 0xf8, 0x09,                      // b0: cmp $0x9,%rax
    0x75, 0xd3,                                  // b4: jne 89 <back+0x22>
    0x4c, 0x8d, 0x56, 0xf8,                      // b6: lea -0x8(%rsi),%r10
    0xeb, 0xcd,                                  // ba: jmp 89 <back+0x22>
    // The variables get their own names back, unless the program runs with
    // privileges that its caller lacks: glibc's loader drops them from such
    // a program's environment, and neither it nor its children may get them.
    0x48, 0x85, 0xd2,                            // bc: test %rdx,%rdx
    0x75, 0x1f,                                  // bf: jne e0 <back+0x79>
    0x51,                                        // c1: push %rcx
    0x57,                                        // c2: push %rdi
    0x48, 0x8b, 0x4c, 0x24, 0x10,                // c3: mov 0x10(%rsp),%rcx
    0x48, 0x8d, 0x74, 0xcc, 0x20,                // c8: lea 0x20(%rsp,%rcx,8),%rsi
    0x41, 0xb8, 0x5a, 0x56, 0x00, 0x00,          // cd: mov $0x565a,%r8d
    0x41, 0xb9, 0x4c, 0x44, 0x00, 0x00,          // d3: mov $0x444c,%r9d
    0xe8, 0x47, 0x00, 0x00, 0x00,                // d9: call 125 <rename>
    0x5f,                                        // de: pop %rdi
    0x59,                                        // df: pop %rcx
    // The program's entry: its ELF header's e_entry, both moved by the load
    // bias (AT_PHDR less PT_PHDR's address), the header found in the
    // segment that maps the file's start. AT_ENTRY names it again.
    0x45, 0x31, 0xc0,                            // e0: xor %r8d,%r8d
    0x45, 0x31, 0xc9,                            // e3: xor %r9d,%r9d
    0x48, 0x89, 0xfe,                            // e6: mov %rdi,%rsi
    0x48, 0x85, 0xc9,                            // e9: test %rcx,%rcx
    0x74, 0x27,                                  // ec: je 115 <back+0xae>
    0x8b, 0x06,                                  // ee: mov (%rsi),%eax
    0x83, 0xf8, 0x06,                            // f0: cmp $0x6,%eax
    0x75, 0x07,                                  // f3: jne fc <back+0x95>
    0x49, 0x89, 0xf8,                            // f5: mov %rdi,%r8
    0x4c, 0x2b, 0x46, 0x10,                      // f8: sub 0x10(%rsi),%r8
    0x83, 0xf8, 0x01,                            // fc: cmp $0x1,%eax
    0x75, 0x0b,                                  // ff: jne 10c <back+0xa5>
    0x48, 0x83, 0x7e, 0x08, 0x00,                // 101: cmpq $0x0,0x8(%rsi)
    0x75, 0x04,                                  // 106: jne 10c <back+0xa5>
    0x4c, 0x8b, 0x4e, 0x10,                      // 108: mov 0x10(%rsi),%r9
    0x48, 0x83, 0xc6, 0x38,                      // 10c: add $0x38,%rsi
    0x48, 0xff, 0xc9,                            // 110: dec %rcx
    0xeb, 0xd4,                                  // 113: jmp e9 <back+0x82>
    0x4b, 0x8b, 0x44, 0x01, 0x18,                // 115: mov 0x18(%r9,%r8,1),%rax
    0x4c, 0x01, 0xc0,                            // 11a: add %r8,%rax
    0x49, 0x89, 0x02,                            // 11d: mov %rax,(%r10)
    0x4c, 0x89, 0xda,                            // 120: mov %r11,%rdx
    0xff, 0xe0,                                  // 123: jmp *%rax
    // rename: for each variable from rsi on whose name starts with the two
    // letters in r8w and goes on as one of names, writes r9w over those
    // two; returns with rsi past the environment's end. Uses rax, rcx,
    // rdx and rdi.
    0x48, 0x8b, 0x3e,                            // 125: mov (%rsi),%rdi
    0x48, 0x83, 0xc6, 0x08,                      // 128: add $0x8,%rsi
    0x48, 0x85, 0xff,                            // 12c: test %rdi,%rdi
    0x74, 0x3a,                                  // 12f: je 16b <rename+0x46>
    0x66, 0x44, 0x39, 0x07,                      // 131: cmp %r8w,(%rdi)
    0x75, 0xee,                                  // 135: jne 125 <rename>
    0x48, 0x8d, 0x15, 0x3a, 0x00, 0x00, 0x00,    // 137: lea 0x3a(%rip),%rdx
    0x80, 0x3a, 0x00,                            // 13e: cmpb $0x0,(%rdx)
    0x74, 0xe2,                                  // 141: je 125 <rename>
    0xb9, 0x02, 0x00, 0x00, 0x00,                // 143: mov $0x2,%ecx
    0x0f, 0xb6, 0x04, 0x0a,                      // 148: movzbl (%rdx,%rcx,1),%eax
    0x84, 0xc0,                                  // 14c: test %al,%al
    0x74, 0x15,                                  // 14e: je 165 <rename+0x40>
    0x38, 0x04, 0x0f,                            // 150: cmp %al,(%rdi,%rcx,1)
    0x75, 0x05,                                  // 153: jne 15a <rename+0x35>
    0x48, 0xff, 0xc1,                            // 155: inc %rcx
    0xeb, 0xee,                                  // 158: jmp 148 <rename+0x23>
    0x80, 0x3a, 0x00,                            // 15a: cmpb $0x0,(%rdx)
    0x48, 0x8d, 0x52, 0x01,                      // 15d: lea 0x1(%rdx),%rdx
    0x75, 0xf7,                                  // 161: jne 15a <rename+0x35>
    0xeb, 0xd9,                                  // 163: jmp 13e <rename+0x19>
    0x66, 0x44, 0x89, 0x0f,                      // 165: mov %r9w,(%rdi)
    0xeb, 0xba,                                  // 169: jmp 125 <rename>
    0xc3,                                        // 16b: ret
    0x0f, 0x1f, 0x40, 0x00,                      // 16c: nopl 0x0(%rax)
    0, 0, 0, 0, 0, 0, 0, 0,                      // 170: distance: the loader's entry - start
    // 178: names: each with its '=', an empty one last
    'L', 'D', '_', 'L', 'I', 'B', 'R', 'A', 'R', 'Y', '_', 'P', 'A', 'T', 'H', '=', 0,
    'L', 'D', '_', 'P', 'R', 'E', 'L', 'O', 'A', 'D', '=', 0,
    'L', 'D', '_', 'A', 'U', 'D', 'I', 'T', '=', 0,
    0,
};
// clang-format on

constexpr std::size_t BRANCH_AT = 0x62;
constexpr std::size_t DISTANCE_AT = 0x170;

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
    static_assert(CODE[BRANCH_AT] == 0xe9 && CODE[DISTANCE_AT - 4] == 0x0f && CODE[DISTANCE_AT + 8] == 'L');
    static_assert(CODE[0x11] == LOADER_VARIABLE_PRIVATE_PREFIX[0] && CODE[0x12] == LOADER_VARIABLE_PRIVATE_PREFIX[1] &&
                      CODE[0xcf] == LOADER_VARIABLE_PRIVATE_PREFIX[0] && CODE[0xd0] == LOADER_VARIABLE_PRIVATE_PREFIX[1],
                  "the private names, written and given back");
#if defined(__x86_64__)
    constexpr bool compiled_for = true;
#else
    constexpr bool compiled_for = false;
#endif
    static const MachineCode code{{CODE, BRANCH_AT, DISTANCE_AT, 16, write_branch}, compiled_for};
    return code;
}

} // namespace zirven
