/*
 * Makes ELF files and loader caches for tests in two ways: by running a real compiler, or by
 * laying out the bytes by hand. The hand-made images place the ELF header first, then the program
 * headers, then the segments' bytes in order, and elf_segment_offset is the one place that
 * computes this layout. Structures are copied as they lie in memory, so the output is
 * little-endian only on a little-endian host.
 */
#include "support/elf_fixtures.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

#include <cstring>
#include <elf.h>

namespace zirven_test {

// Returns nothing on success, else a message with the status and at most 300 characters of the
// compiler's errors.
std::optional<std::string> build_elf_from(const fs::path& source, const fs::path& output, ElfKind kind,
                                          const std::vector<std::string>& link_options, const std::string& compiler)
{
    std::vector<std::string> argv{compiler, "-o", output.string(), source.string()};
    if (kind == ElfKind::shared_object) {
        argv.push_back("-shared");
        argv.push_back("-fPIC");
    }
    // Options follow the source because a linker may drop a library named before the object that
    // needs it.
    argv.insert(argv.end(), link_options.begin(), link_options.end());
    Launch launch = command(argv);
    launch.program = "/usr/bin/env";  // PATH lookup of the compiler
    launch.argv.insert(launch.argv.begin(), "/usr/bin/env");
    RunResult r = run(launch, 60s);
    if (r.status != 0)
        return compiler + " could not build " + output.string() + " (status " + std::to_string(r.status) +
               "): " + r.err.substr(0, 300);
    return std::nullopt;
}

std::optional<std::string> build_elf(const fs::path& output, ElfKind kind, const std::vector<std::string>& link_options,
                                     const std::string& compiler)
{
    const fs::path source = output.string() + ".c";
    write_file(source, kind == ElfKind::program ? "int main(void) { return 0; }\n" : "int zirven_fixture(void) { return 1; }\n");
    std::optional<std::string> failure = build_elf_from(source, output, kind, link_options, compiler);
    // Runs after a failed build too, so no source is left beside the output.
    fs::remove(source);
    return failure;
}

namespace {

std::size_t program_headers(const ElfImage& image)
{
    return image.segments.size() + (image.load_all ? 1 : 0);
}

} // namespace

// With load_all and two segments there are three program headers, so segment 0 starts at 64 + 3 *
// 56 = 232, and segment 1 at 242 if segment 0 holds 10 bytes. An index equal to the number of
// segments gives the size of the whole file.
std::uint64_t elf_segment_offset(const ElfImage& image, std::size_t index)
{
    std::uint64_t at = sizeof(Elf64_Ehdr) + program_headers(image) * sizeof(Elf64_Phdr);
    for (std::size_t i = 0; i < index; ++i)
        at += image.segments[i].bytes.size();
    return at;
}

std::string elf_image(const ElfImage& image)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = image.type;
    header.e_machine = image.machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<std::uint16_t>(program_headers(image));
    const std::uint64_t total = elf_segment_offset(image, image.segments.size());

    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    auto put = [&bytes](const Elf64_Phdr& segment) {
        bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    };
    // This header must be written whenever program_headers counts it, or every later offset is
    // wrong. It maps the file from offset 0 at address 0, so addresses equal file offsets.
    if (image.load_all) {
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = PF_R;
        load.p_filesz = load.p_memsz = total;
        load.p_align = 1;
        put(load);
    }
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const ElfSegment& segment = image.segments[i];
        Elf64_Phdr header_of{};
        header_of.p_type = segment.type;
        header_of.p_flags = segment.flags;
        // An explicit offset or file_size changes only what the header claims; the bytes stay
        // where the layout puts them, so a test can describe a segment that runs past the end of
        // the file.
        header_of.p_offset = segment.offset.value_or(elf_segment_offset(image, i));
        header_of.p_vaddr = header_of.p_paddr = header_of.p_offset;
        header_of.p_filesz = header_of.p_memsz = segment.file_size.value_or(segment.bytes.size());
        header_of.p_align = 1;
        put(header_of);
    }
    for (const ElfSegment& segment : image.segments)
        bytes += segment.bytes;
    return bytes;
}

std::string loader_cache_bytes(const std::vector<CacheEntry>& entries)
{
    constexpr std::size_t header_size = 48, entry_size = 24;
    const std::size_t strings_at = header_size + entries.size() * entry_size;
    std::string strings;
    std::string table;
    auto put32 = [&table](std::uint32_t value) { table.append(reinterpret_cast<const char*>(&value), 4); };
    for (const CacheEntry& entry : entries) {
        // String offsets count from the start of the cache, not of the string table. With one
        // entry the strings begin at 48 + 24 = 72, so a soname of 7 characters and its NUL put the
        // path at 80.
        const auto key = static_cast<std::uint32_t>(strings_at + strings.size());
        strings += entry.soname + '\0';
        const auto value = static_cast<std::uint32_t>(strings_at + strings.size());
        strings += entry.path + '\0';
        put32(static_cast<std::uint32_t>(entry.flags));
        put32(key);
        put32(value);
        put32(0);  // the OS version
        table.append(reinterpret_cast<const char*>(&entry.hwcap), 8);
    }
    std::string header = "glibc-ld.so.cache1.1";
    const auto count = static_cast<std::uint32_t>(entries.size());
    const auto strings_size = static_cast<std::uint32_t>(strings.size());
    header.append(reinterpret_cast<const char*>(&count), 4);
    header.append(reinterpret_cast<const char*>(&strings_size), 4);
    // The magic and the two counts fill 28 bytes; zeros pad the header to the 48 that strings_at
    // assumes.
    header.resize(header_size, '\0');
    return header + table + strings;
}

} // namespace zirven_test
