// Small ELF objects and loader caches for the tests of the library search:
// made by the compiler with the linker options that a case names, so that
// the search paths and flags are the linker's own, not written by hand. And
// ELF images written by hand, for what no linker makes: damaged headers,
// interpreter slots of any size.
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

// One segment of a hand-made image: its program header's type, and its
// bytes, which the image holds at the segment's offset. p_filesz is the
// bytes' size unless file_size says otherwise, and p_offset the bytes' place
// unless offset does.
struct ElfSegment {
    std::uint32_t type;
    std::string bytes;
    std::optional<std::uint64_t> file_size = std::nullopt;
    std::optional<std::uint64_t> offset = std::nullopt;
    std::uint32_t flags = 4;  // p_flags: PF_R
};

// A 64-bit little-endian ELF image of e_type type for machine: the ELF
// header, the program header table right after it, then each segment's
// bytes in order. Addresses equal file offsets: one PT_LOAD from offset 0
// over the whole image comes first when load_all is set.
struct ElfImage {
    std::uint16_t machine = 62;  // EM_X86_64
    std::uint16_t type = 3;      // ET_DYN
    bool load_all = true;
    std::vector<ElfSegment> segments;
};

// The image's bytes.
std::string elf_image(const ElfImage& image);
// Where segment index of image begins in the image's bytes (and in its
// address space): known before the segment's own bytes are, so that one
// segment can point at those before it.
std::uint64_t elf_segment_offset(const ElfImage& image, std::size_t index);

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
