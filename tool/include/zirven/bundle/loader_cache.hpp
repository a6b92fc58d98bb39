// The dynamic loader's cache file (/etc/ld.so.cache, written by ldconfig):
// which file the loader takes for a library's soname before it tries its
// default directories. Read from the bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace zirven {

// soname -> path of the entries of cache whose flags are flags (one
// machine's 64-bit glibc libraries: MachineProfile::cache_flags), in the
// format that glibc 2.32 and later write ("glibc-ld.so.cache1.1", alone or
// after the old format's entries). Entries for a hardware capability and
// paths below a glibc-hwcaps directory are left out: those variants need a
// newer processor than a bundle may meet. The first entry of a soname wins,
// as in the loader. Anything that is no such cache, or what of it lies past
// its end, gives no entries: the loader then searches its default
// directories alone, and so does the bundle.
std::map<std::string, std::string> parse_loader_cache(std::span<const std::byte> cache, std::int32_t flags);

} // namespace zirven
