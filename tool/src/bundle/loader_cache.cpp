#include "zirven/bundle/loader_cache.hpp"

#include "zirven/elf/elf_file.hpp"

#include <cstring>
#include <optional>
#include <string_view>

namespace zirven {

std::map<std::string, std::string> parse_loader_cache(std::span<const std::byte> cache, std::int32_t flags)
{
    std::map<std::string, std::string> found;
    constexpr std::string_view magic = "glibc-ld.so.cache1.1";
    const std::string_view text(reinterpret_cast<const char*>(cache.data()), cache.size());
    const std::size_t start = text.find(magic);
    // The header: magic and version, the entry count, the string table's
    // size, flags and padding, the extension's offset, three unused words.
    constexpr std::size_t header_size = 48;
    // An entry: flags, key, value, OS version (32 bits each), hwcap (64 bits).
    constexpr std::size_t entry_size = 24;
    if (start == std::string_view::npos || !fits(start, header_size, cache.size()))
        return found;
    std::uint32_t count = 0;
    std::memcpy(&count, cache.data() + start + magic.size(), sizeof count);
    // Offsets count from the start of the new format's header.
    auto string_at = [&](std::uint32_t offset) -> std::optional<std::string> {
        if (offset >= text.size() - start)
            return std::nullopt;
        const std::size_t at = start + offset;
        const std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(text.substr(at, end - at));
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = start + header_size + std::size_t{i} * entry_size;
        if (!fits(at, entry_size, cache.size()))
            break;
        std::int32_t entry_flags = 0;
        std::uint32_t key = 0, value = 0;
        std::uint64_t hwcap = 0;
        std::memcpy(&entry_flags, cache.data() + at, 4);
        std::memcpy(&key, cache.data() + at + 4, 4);
        std::memcpy(&value, cache.data() + at + 8, 4);
        std::memcpy(&hwcap, cache.data() + at + 16, 8);
        if ((entry_flags & 0xffff) != flags || hwcap != 0)
            continue;
        std::optional<std::string> name = string_at(key), path = string_at(value);
        if (name && path && path->find("/glibc-hwcaps/") == std::string::npos)
            found.emplace(*name, *path);
    }
    return found;
}

} // namespace zirven
