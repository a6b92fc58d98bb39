// Small ELF objects and loader caches for the tests of the library search:
// made by the compiler with the linker options that a case names, so that
// the search paths and flags are the linker's own, not written by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zirven_test {

enum class ElfKind { shared_object, program };

// Compiles a one-function C file into output with compiler (looked up in
// PATH), adding link_options ("-Wl,-rpath,/d", "-Wl,--enable-new-dtags",
// "-Wl,-z,nodefaultlib"). Returns why it could not, or nothing.
std::optional<std::string> build_elf(const std::filesystem::path& output, ElfKind kind,
                                     const std::vector<std::string>& link_options,
                                     const std::string& compiler = "cc");

// The same for the C file source, which stays.
std::optional<std::string> build_elf_from(const std::filesystem::path& source, const std::filesystem::path& output,
                                          ElfKind kind, const std::vector<std::string>& link_options,
                                          const std::string& compiler = "cc");

// One entry of a loader cache file.
struct CacheEntry {
    std::int32_t flags;   // 0x0303: an x86-64 libc6 library; 0x0a03: an aarch64 one
    std::string soname;
    std::string path;
    std::uint64_t hwcap = 0;
};

// The bytes of an ld.so.cache of glibc's current format holding entries,
// in their order.
std::string loader_cache_bytes(const std::vector<CacheEntry>& entries);

} // namespace zirven_test
