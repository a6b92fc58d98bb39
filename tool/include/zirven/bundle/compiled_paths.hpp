// The absolute paths compiled into a bundle's objects, and which of them a
// bundle carries: the general mechanism behind plugins, helper programs and
// data that a program finds by a path fixed when it was built
// ("/usr/lib/x86_64-linux-gnu/graphviz", "/usr/lib/git-core",
// "/usr/share/units"). A carried path lands at the same path inside the
// bundle, and the bundle's redirection library (format.h) hands the program
// that copy whenever it names the path.
#pragma once

#include "zirven/elf/machine.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// One compiled-in path as found: the plain path to look up in the root, and
// the string of the object that it came from.
struct CompiledPath {
    std::string path;    // absolute and plain: "/usr/lib/x86_64-linux-gnu/lua/5.4"
    std::string string;  // as the object holds it: "/usr/lib/x86_64-linux-gnu/lua/5.4/?.so;..."
};

// Every whole NUL-terminated string of bytes that starts with '/' and holds
// only printable characters, split at ':' and ';' (search lists), each part
// cut before its first component that holds a pattern character ('%', '?',
// '*', '$', '{', '[', '<' or a blank: "/usr/share/groff/%s" names
// "/usr/share/groff") and made plain ("//", "." and ".." resolved as
// written). Parts that are "/" after that, and repeats, are left out; the
// order is the object's.
std::vector<CompiledPath> compiled_paths(std::span<const std::byte> bytes);

// compiled_paths of what an ELF object loads (its PT_LOAD segments as the
// file holds them): never its debugging sections, which name the build's
// directories and the compiler's include directories. Nothing for bytes
// that are no readable ELF file.
std::vector<CompiledPath> loaded_compiled_paths(std::span<const std::byte> bytes);

// Why path (absolute and plain; a directory in the root when directory;
// named by an executable rather than a library when named_by_program)
// stays the machine's, even where the root has it, or nothing when a bundle may carry it. Said once here for every
// bundle: the machine's state, devices and users' files; its bin
// directories and its shells (a program that an executable names there by
// its whole path is its helper, bison's "/usr/bin/m4", and is carried;
// "/bin/sh" is not); its services (systemd, udev, PAM, polkit, D-Bus); the
// user's language and time zone; certificates; configuration files directly
// in /etc and the system's configuration trees there (name service, users,
// the loader's, authentication); graphics drivers; debugging symbols; and
// directories too general to carry whole ("/usr/share", the machine's
// library directories, "/usr/share/doc").
std::optional<std::string> stays_on_machine(std::string_view path, bool directory, bool named_by_program,
                                            const MachineProfile& machine);

// Whether path (a file) is a shell that a program names by its whole path
// ("/bin/sh"): the machine's, which the bundle carries only as a fallback
// for a root that has none (REDIRECT_FALLBACK_MARK).
bool fallback_shell(std::string_view path);

// Whether path lies directly in one of the machine's bin directories
// ("/usr/bin/m4"), or anywhere below one: the machine's commands.
bool in_bin_directory(std::string_view path);
bool below_bin_directory(std::string_view path);

// A tree larger than this is too general to carry (a compiled-in "/opt/x"
// that holds a distribution): it stays the machine's, with a line that
// says so at pack time.
inline constexpr std::uint64_t CARRIED_TREE_MAX_BYTES = std::uint64_t{512} << 20;

// Whether path is entry or lies below it (both plain and absolute).
bool at_or_below(std::string_view path, std::string_view entry);

} // namespace zirven
