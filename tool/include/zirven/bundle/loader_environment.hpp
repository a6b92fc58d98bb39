// Keeping the environment's LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT from a
// bundled glibc loader, while they stay in the environment for the machine's
// programs that a bundled one starts.
//
// glibc's loader recognises these names in code, not through a string
// table: after the "LD_" prefix it switches on the name's length and
// compares the rest with constants that the compiler turns into immediates
// ("LIBRARY_" in a 64-bit compare, "PREL" and "AUDI" in 32-bit ones). Each of
// those immediates gets its last byte changed to '=' inside the loader's
// executable segment. The loader takes a variable's name to end at its first
// '=', so the changed constant can match no variable that anyone sets: the
// loader then has no library path, no preload list and no audit modules from
// the environment at all.
#pragma once

#include "zirven/elf/machine.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// The variables that the environment could hand the loader objects through,
// in the order they are looked for.
inline constexpr std::string_view SEALED_LOADER_VARIABLES[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"};

struct LoaderEnvironmentSeal {
    std::vector<std::string_view> sealed;    // renamed inside the loader
    // Not held as expected (another glibc build or compiler): they still
    // reach the loader; the image is left as it was for them.
    std::vector<std::string_view> unsealed;
};

// Renames, in image (a glibc loader for machine, as a file's bytes) in place,
// every variable of SEALED_LOADER_VARIABLES whose comparison the loader's
// executable segments hold exactly once and in the expected instruction
// form: on x86-64 a "movabs" of the 8-byte constant followed by a compare
// with that register, or a "cmp r/m32, imm32", and its bytes found nowhere
// else in those segments; on aarch64 a movz/movk sequence building the
// constant in one register, followed by a compare with it, the only such
// sequence. Anything else leaves that variable's bytes untouched and lists
// it as unsealed. Throws Error (naming shown) for an image that is no
// 64-bit ELF file or whose program headers lie outside it.
LoaderEnvironmentSeal seal_loader_environment(std::span<std::byte> image, Machine machine, const std::string& shown);

} // namespace zirven
