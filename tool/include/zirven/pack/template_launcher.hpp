// Where packing finds the template launcher that every output is made from:
// the one thing it takes from this installation of zirven, one per machine.
// No compiler, assembler or linker is needed where zirven packs.
#pragma once

#include "zirven/elf/machine.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace zirven {

// Where the template may be, in the order looked at.
using TemplateCandidates = std::vector<std::filesystem::path>;

// The template for machine beside the running executable
// (<bin>/../lib/zirven/...), as installed, then where this build made it.
TemplateCandidates configured_template_candidates(Machine machine);

// The first candidate that exists, or throws Error naming where it looked.
// An existing but unusable template is not skipped for the next one: it
// fails when it is read, so that a broken installation shows.
std::filesystem::path find_template_launcher(const TemplateCandidates& candidates);

// What the command line says about the template: --template and --arch.
struct TemplateChoice {
    std::filesystem::path named;  // empty: this installation's for the machine
    std::optional<Machine> arch;

    // The candidates for an output that must start on machine (nothing: any,
    // the machine the tool runs on, for the installation's).
    TemplateCandidates candidates(std::optional<Machine> machine) const;
};

} // namespace zirven
