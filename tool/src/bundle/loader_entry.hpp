// The instructions that run in front of a bundled loader's entry point, one
// set per machine (loader_entry_<machine>.cpp); loader_environment.hpp says
// what they do and why.
#pragma once

#include "zirven/elf/machine.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zirven {

struct LoaderEntryCode {
    // The instructions, then the names they look for. They start with the
    // initial stack as the kernel leaves it (argc at the stack pointer) and
    // must leave it and every register that the loader's entry may read as
    // the kernel left them.
    std::span<const std::uint8_t> code;
    // Where in code the branch to the loader's own entry lies.
    std::size_t branch_at = 0;
    // Where in code the 64-bit little-endian distance from code's start to
    // the loader's own entry goes.
    std::size_t distance_at = 0;
    // code's alignment in memory.
    std::size_t alignment = 16;
    // Writes into branch (the branch's bytes in the image) a branch from
    // the address from to the address to; false when to is out of its reach.
    bool (*write_branch)(std::span<std::byte> branch, std::uint64_t from, std::uint64_t to) = nullptr;
};

const LoaderEntryCode& loader_entry_code_x86_64();
const LoaderEntryCode& loader_entry_code_aarch64();

} // namespace zirven
