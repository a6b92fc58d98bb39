// The loader cache's parser on arbitrary bytes, for both machines' entries:
// it must neither fail nor read outside the input, and the entries it keeps
// name sonames and paths that lie inside the input (the first few are
// checked: a real cache holds thousands, and the check scans the input).
#include "zirven/bundle/loader_cache.hpp"
#include "zirven/elf/machine.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::byte> cache(reinterpret_cast<const std::byte*>(data), size);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const zirven::Machine machine : zirven::machines()) {
        const auto entries = zirven::parse_loader_cache(cache, zirven::machine_profile(machine).cache_flags);
        std::size_t checked = 0;
        for (const auto& [soname, path] : entries) {
            if (++checked > 8)
                break;
            if (input.find(soname + '\0') == std::string_view::npos || input.find(path + '\0') == std::string_view::npos) {
                fprintf(stderr, "loader_cache_fuzzer: an entry that the input does not hold\n");
                abort();
            }
        }
    }
    return 0;
}
