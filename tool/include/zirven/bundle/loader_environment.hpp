// Keeping the environment's LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT from a
// bundled loader (glibc's or musl's), while they stay in the environment for
// the machine's programs that a bundled one starts.
//
// The loader gets a few instructions of zirven's own in front of its entry
// point: they walk the environment on the initial stack, as the kernel lays
// it out for every program, and rename each of those variables in place to
// its private name (the first two letters become "ZV", as
// LOADER_VARIABLE_PRIVATE_PREFIX says) before the loader's own code reads
// any of it. The loader then finds no library path, no preload list and no
// audit modules in the environment, whatever its release or compiler: this
// rests on the kernel's start-up convention alone, not on how one loader's
// code compares the names. The path redirection library that every bundled
// program loads gives the names back to the programs that it starts, so
// that the machine's programs see the environment as the user set it; a
// bundled program started by them renames them again.
//
// The instructions go into the zero padding that follows the loader's
// executable segment in its file, which that segment is extended over. What
// only one machine has (the instructions, its branch) is in that machine's
// own file, tool/src/elf/machine_<name>.cpp, which its row points at.
#pragma once

#include "zirven/elf/machine.hpp"
#include "zirven/format.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zirven {

// The variables that the environment could hand the loader objects through.
inline constexpr std::string_view SEALED_LOADER_VARIABLES[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"};

// Puts the renaming instructions in front of the entry point of image (a
// loader for machine, as a file's bytes), in place. Returns nothing when
// the loader renames them now (also when image already had them), else why
// it cannot: the padding after its executable segment is too short, holds
// other bytes or lies in another segment's pages. Throws Error (naming
// shown) for an image that is no 64-bit little-endian ELF file for machine
// or whose program headers lie outside it.
std::optional<std::string> seal_loader_environment(std::span<std::byte> image, Machine machine,
                                                   const std::string& shown);

} // namespace zirven
