// Keeping the environment's LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT from a
// bundled loader (glibc's or musl's), while they stay in the environment for
// the bundled program itself and for whatever it starts.
//
// The loader gets a few instructions of zirven's own in front of its entry
// point: they walk the environment on the initial stack, as the kernel lays
// it out for every program, and rename each of those variables in place to
// its private name (the first two letters become "ZV", as
// LOADER_VARIABLE_PRIVATE_PREFIX says) before the loader's own code reads
// any of it. The loader then finds no library path, no preload list and no
// audit modules in the environment, whatever its release or compiler: this
// rests on the kernel's start-up convention alone, not on how one loader's
// code compares the names.
//
// The same instructions point the auxiliary vector's AT_ENTRY, where the
// loader goes once it is done, at a second part of theirs. That part gives
// the variables their own names back, puts the program's entry back into
// AT_ENTRY and goes there: the program, the machine's programs that it
// starts (also through system and popen) and the bundled ones, which rename
// them again, see the environment as the user set it. A program that runs
// with privileges its caller lacks (AT_SECURE) keeps the private names, as
// glibc's loader drops the variables for it. The program's entry is its ELF
// header's, moved by the load bias that PT_PHDR gives; a bundled executable
// must therefore map its file's start and, when it is position-independent,
// have a PT_PHDR (bundled_entry_unfindable).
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

// Why the instructions in front of a bundled program's entry could not find
// that entry in image (an executable, as a file's bytes): no loadable
// segment maps the file's start, where its ELF header is, or a
// position-independent one has no PT_PHDR to tell its load bias. Nothing
// for an image in which they find it. Throws Error (naming shown) for an
// image whose program headers lie outside it.
std::optional<std::string> bundled_entry_unfindable(std::span<const std::byte> image, const std::string& shown);

} // namespace zirven
