// The machines that zirven has template launchers for, and the machine that
// a program in an application directory is built for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zirven {

enum class Machine { x86_64, aarch64 };

// What the dynamic loader of a machine's Debian glibc takes for granted, and
// a bundle of its programs must therefore know: every path is absolute, as
// the machine sees it (inside a root of another machine, below that root).
struct MachineProfile {
    Machine machine;
    std::uint16_t e_machine;         // EM_X86_64, EM_AARCH64
    std::string_view lib;            // what $LIB expands to: "lib/x86_64-linux-gnu"
    std::string_view platform;       // what $PLATFORM expands to: "x86_64"
    std::string_view loader;         // the loader's file name, also its soname: "ld-linux-x86-64.so.2"
    // The loader's search path after the cache, in its order (Debian's
    // multiarch directories first, then the lib64 pair of other distributions
    // and the plain ones).
    std::span<const std::string_view> default_dirs;
    std::string_view gconv_dir;      // the gconv modules that its libc names
    std::string_view musl_loader;    // musl's loader (and libc) as programs name it: "ld-musl-x86_64.so.1"
    std::int32_t cache_flags;        // an ld.so.cache entry of this machine's 64-bit libraries
};

// The profile of machine; every Machine has one.
const MachineProfile& machine_profile(Machine machine);

// The profile of an ELF header's e_machine, nullptr for a machine without one.
const MachineProfile* profile_of_elf(std::uint16_t e_machine);

// The machine that this tool runs on.
Machine this_machine();

// "x86_64" or "aarch64", as --arch takes it and as the kernel's uname names it.
std::string_view machine_name(Machine machine);

// The machine of an ELF header's e_machine, if zirven has a launcher for it.
std::optional<Machine> machine_of_elf(std::uint16_t e_machine);

// A name for any e_machine: the machine's for those above, "ELF machine N"
// for the rest.
std::string elf_machine_text(std::uint16_t e_machine);

// The e_machine of the ELF file at path (followed if a link), read in its
// own byte order; nothing when the file is no ELF file (a script, data).
// Throws Error when it cannot be read.
std::optional<std::uint16_t> elf_machine_of_file(const std::filesystem::path& path);

// The machine that a packed file with main at main_file starts on, for
// --main main_path and --arch arch: an ELF main's own, which --arch may only
// repeat; arch for anything else, nothing without it. Throws Error
// "--arch aarch64 contradicts --main 'app', an x86_64 program", or for an
// ELF main of a machine without a launcher and no --arch.
std::optional<Machine> machine_for_main(const std::filesystem::path& main_file, const std::string& main_path,
                                        std::optional<Machine> arch);

} // namespace zirven
