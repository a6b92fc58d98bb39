#include "support/elf_fixtures.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

#include <cstring>

namespace zirven_test {

std::optional<std::string> build_elf_from(const fs::path& source, const fs::path& output, ElfKind kind,
                                          const std::vector<std::string>& link_options, const std::string& compiler)
{
    std::vector<std::string> argv{compiler, "-o", output.string(), source.string()};
    if (kind == ElfKind::shared_object) {
        argv.push_back("-shared");
        argv.push_back("-fPIC");
    }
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
    fs::remove(source);
    return failure;
}

std::string loader_cache_bytes(const std::vector<CacheEntry>& entries)
{
    constexpr std::size_t header_size = 48, entry_size = 24;
    const std::size_t strings_at = header_size + entries.size() * entry_size;
    std::string strings;
    std::string table;
    auto put32 = [&table](std::uint32_t value) { table.append(reinterpret_cast<const char*>(&value), 4); };
    for (const CacheEntry& entry : entries) {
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
    header.resize(header_size, '\0');
    return header + table + strings;
}

} // namespace zirven_test
