// The machines that zirven has template launchers for, and the machine that
// a program in an application directory is built for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zirven {

enum class Machine { x86_64, aarch64 };

// For a main that is no ELF program and no --arch: the machine packed files
// started on before there was a choice.
inline constexpr Machine DEFAULT_MACHINE = Machine::x86_64;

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
