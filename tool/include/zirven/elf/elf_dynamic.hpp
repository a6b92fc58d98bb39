// What the dynamic loader reads of an ELF object: its interpreter, the
// libraries it needs, its search paths, and the symbol versions it asks for.
// Read from the file's bytes alone; nothing is loaded or run.
#pragma once

#include "zirven/system/file_start.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zirven {

struct DynamicFacts {
    bool shared_object = false;           // ET_DYN (a PIE executable too)
    std::uint16_t machine = 0;            // e_machine: one that has a MachineProfile
    std::optional<std::string> interpreter;
    std::uint64_t interpreter_offset = 0; // the PT_INTERP segment in the file
    std::uint64_t interpreter_size = 0;
    std::vector<std::string> needed;      // DT_NEEDED, in order
    std::optional<std::string> rpath;     // DT_RPATH
    std::optional<std::string> runpath;   // DT_RUNPATH
    std::optional<std::string> soname;
    std::uint64_t flags_1 = 0;            // DT_FLAGS_1
    bool imports_iconv_open = false;      // an undefined dynamic symbol iconv_open
    std::vector<std::string> version_needs; // every version name that DT_VERNEED asks for

    // A program to start, not a library that happens to have PT_INTERP (as
    // libc.so.6 does): an interpreter and either ET_EXEC, the PIE flag, or
    // no soname.
    bool is_executable() const;
};

// The facts of a 64-bit little-endian ELF program or shared object of a
// machine that has a MachineProfile (x86-64, aarch64), nullopt for any other
// file. A damaged object is an Error naming shown.
std::optional<DynamicFacts> read_dynamic_facts(std::span<const std::byte> image, const std::string& shown);

// What an ELF image that read_dynamic_facts passes over is, for a refusal:
// "a 32-bit ELF program for ELF machine 3".
std::string unbundled_elf_text(std::span<const std::byte> image);

// Whether symbol version a ("GLIBC_2.4") is older than b ("GLIBC_2.34"),
// compared number by number; an empty a is older than anything.
bool version_less(const std::string& a, const std::string& b);

// "2.36" for a libc.so.6 image ("... release version 2.36."), empty when not found.
std::string glibc_release(std::span<const std::byte> image);
// The oldest kernel the object's NT_GNU_ABI_TAG note names ("3.2.0"), empty when it has none.
std::string abi_tag_kernel(std::span<const std::byte> image);

} // namespace zirven
