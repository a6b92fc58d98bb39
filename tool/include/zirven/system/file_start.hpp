// What the first bytes of a file say it is: the two kinds of file that the
// kernel starts, an ELF object and a "#!" script.
#pragma once

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <span>

namespace zirven {

// Whether head (a file's first bytes) starts with the ELF magic.
inline bool is_elf(std::span<const std::byte> head) noexcept
{
    return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0;
}

// Whether head (a file's first bytes) starts with "#!".
inline bool is_script(std::span<const std::byte> head) noexcept
{
    return head.size() >= 2 && head[0] == std::byte{'#'} && head[1] == std::byte{'!'};
}

} // namespace zirven
