// Where packing finds the template launcher that every output is made from:
// the one thing it takes from this installation of zirven. No compiler,
// assembler or linker is needed where zirven packs.
#pragma once

#include <filesystem>
#include <vector>

namespace zirven {

// Where the template may be, in the order looked at.
using TemplateCandidates = std::vector<std::filesystem::path>;

// Beside the running executable (<bin>/../lib/zirven/...), as installed,
// then where this build made it.
TemplateCandidates configured_template_candidates();

// The first candidate that exists, or throws Error naming where it looked.
// An existing but unusable template is not skipped for the next one: it
// fails when it is read, so that a broken installation shows.
std::filesystem::path find_template_launcher(const TemplateCandidates& candidates);

} // namespace zirven
