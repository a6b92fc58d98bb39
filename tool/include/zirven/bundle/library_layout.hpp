// The layout of a bundle's library directory for its glibc loader: links
// that make the loader's first probe for a library hit it (docs/LIBRARY_LAYOUT.md).
#pragma once

#include "zirven/elf/machine.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// A link that the library directory gets: its name below the directory and
// its target, relative, leading back to the directory itself.
struct ProbeLink {
    std::string name;    // "glibc-hwcaps/x86-64-v3", "tls"
    std::string target;  // "..", "."
};

// The links that let a glibc loader of machine, at release ("2.36"; empty:
// unknown), find a library of the directory at the first name it tries.
// Before the directory itself, the loader tries each directory of a search
// path through subdirectories: glibc-hwcaps/<level> (2.33 and later, the
// levels that the processor supports, best first) and the legacy hardware
// capability names (before 2.37: "tls", the platform, the capabilities,
// combined). Each name leads back to the directory, so that whichever of
// them the loader, on whatever processor, tries first holds every library.
// Legacy names become links only for releases that try them, since a link
// that exists costs a failed open for every library that the bundle lacks.
std::vector<ProbeLink> loader_probe_links(Machine machine, std::string_view release);

} // namespace zirven
