// What packing takes from this installation of zirven: the template launcher
// that every output is made from. Nothing else: no compiler, assembler or
// linker is needed where zirven packs.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zirven {

struct Toolchain {
    // Where the template may be, in the order looked at.
    std::vector<std::filesystem::path> template_candidates;

    // Beside the running executable (<bin>/../lib/zirven/...), as installed,
    // then where this build made it.
    static Toolchain configured();

    // The first candidate that exists, or throws Error naming where it looked.
    // An existing but unusable template is not skipped for the next one: it
    // fails when it is read, so that a broken installation shows.
    std::filesystem::path launcher_template() const;
};

std::string_view zirven_version();

} // namespace zirven
