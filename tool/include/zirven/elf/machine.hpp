// The machines that zirven has template launchers for, and the machine that
// a program in an application directory is built for.
//
// A machine is one row of one table (tool/src/elf/machine.cpp) plus one
// file of its own (tool/src/elf/machine_<name>.cpp) for the instructions
// that only it has. Its name as --arch takes it, its ELF e_machine, its
// loaders, library directories and template launcher's file name are all
// read from its row; nothing else in the tool branches on the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

struct MachineProfile;

// A machine that zirven has a template launcher for: a row of the machine
// table, compared as that row. Only the table makes them; a default one is
// the table's first.
class Machine {
public:
    constexpr Machine() noexcept = default;

    const MachineProfile& profile() const noexcept;
    const MachineProfile* operator->() const noexcept { return &profile(); }
    bool operator==(const Machine&) const noexcept = default;

private:
    friend struct MachineRows;
    explicit constexpr Machine(std::size_t row) noexcept : row_(static_cast<std::uint8_t>(row)) {}
    std::uint8_t row_ = 0;
};

// The instructions that run in front of a bundled loader's entry point
// (loader_environment.hpp says what they do and why), one set per machine.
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

// What only one machine has, in its own file (machine_<name>.cpp).
struct MachineCode {
    LoaderEntryCode loader_entry;
    // Whether this tool was compiled for the machine (this_machine()).
    bool compiled_for = false;
};

// One row: what zirven needs to know of a machine, and what the dynamic
// loader of its Debian glibc takes for granted, which a bundle of its
// programs must therefore know. Every path is absolute, as the machine sees
// it (a profile moved into a root of another machine has them below that
// root).
struct MachineProfile {
    Machine machine{};               // set by the table: which row this is (also in a copy)
    // As --arch takes it, as the kernel's uname names it, and in the names
    // of the redirection library ("libzirven-redirect-x86_64.so").
    std::string_view name;
    std::uint16_t e_machine = 0;     // EM_X86_64, EM_AARCH64
    std::string_view template_name;  // its template launcher's file name in lib/zirven
    std::string_view multiarch;      // Debian's triplet: "x86_64-linux-gnu"
    std::string_view lib;            // what $LIB expands to: "lib/x86_64-linux-gnu"
    std::string_view platform;       // what $PLATFORM expands to: "x86_64"
    std::string_view loader;         // the loader's file name, also its soname: "ld-linux-x86-64.so.2"
    // The loader's search path after the cache, in its order (Debian's
    // multiarch directories first, then the lib64 pair of other distributions
    // and the plain ones).
    std::span<const std::string_view> default_dirs;
    std::string_view gconv_dir;      // the gconv modules that its libc names
    std::string_view musl_loader;    // musl's loader (and libc) as programs name it: "ld-musl-x86_64.so.1"
    std::int32_t cache_flags = 0;    // an ld.so.cache entry of this machine's 64-bit libraries
    // The subdirectories of glibc-hwcaps that glibc knows for the machine,
    // best first, and the legacy names that its loaders before 2.37 combine:
    // "tls", the platforms (AT_PLATFORM) and the capabilities that count
    // for the search.
    std::span<const std::string_view> hwcaps_levels;
    std::span<const std::string_view> legacy_names;
    const MachineCode& (*code)() = nullptr;  // what only it has
};

// The table: every machine, in a fixed order (the first is the one that
// messages name first).
std::span<const MachineProfile> machine_table();

// Every machine, in the table's order.
std::vector<Machine> machines();

// Every machine, first in front, then the others in the table's order.
std::vector<Machine> machines_from(Machine first);

// The profile of machine (its row).
const MachineProfile& machine_profile(Machine machine);

// The profile of an ELF header's e_machine, nullptr for a machine without one.
const MachineProfile* profile_of_elf(std::uint16_t e_machine);

// The machine that this tool runs on.
Machine this_machine();

// Its row's name: "x86_64", "aarch64".
std::string_view machine_name(Machine machine);

// The machine called name as --arch takes it, nothing for another name.
std::optional<Machine> machine_named(std::string_view name);

// Every machine's name, each after prefix, in the table's order, the last
// joined by "or": "x86_64 or aarch64", "--arch x86_64 or --arch aarch64".
std::string machine_names(std::string_view prefix = "", std::string_view last = " or ");

// The machine of an ELF header's e_machine, if zirven has a launcher for it.
std::optional<Machine> machine_of_elf(std::uint16_t e_machine);

// A name for any e_machine: the machine's for those above, "ELF machine N"
// for the rest.
std::string elf_machine_text(std::uint16_t e_machine);

// The e_machine of an ELF header that starts with header (at least
// EI_NIDENT + 4 bytes, its magic already checked), in the byte order that
// its EI_DATA names; nothing when header is too short.
std::optional<std::uint16_t> elf_machine_in(std::span<const std::byte> header);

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
