#include "zirven/pack/template_launcher.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/installation.hpp"
#include "zirven_template_paths.hpp"

#include <system_error>

namespace zirven {
namespace fs = std::filesystem;

TemplateCandidates configured_template_candidates(Machine machine)
{
    const bool arm = machine == Machine::aarch64;
    TemplateCandidates candidates;
    if (const std::optional<fs::path> own = own_directory())
        candidates.push_back(
            (*own / (arm ? build::AARCH64_TEMPLATE_BESIDE : build::LAUNCHER_TEMPLATE_BESIDE)).lexically_normal());
    if (build::build_tree_paths == nullptr)
        return candidates;
    const build::BuildTreePaths tree = build::build_tree_paths();
    const fs::path built = arm ? tree.aarch64_template : tree.launcher_template;
    if (!built.empty() && (candidates.empty() || candidates.front() != built))
        candidates.push_back(built);
    return candidates;
}

fs::path find_template_launcher(const TemplateCandidates& candidates)
{
    std::string looked;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::exists(candidate, error))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + in_quotes(candidate);
    }
    throw Error("no launcher template; looked for " + (looked.empty() ? std::string("none") : looked));
}

TemplateCandidates TemplateChoice::candidates(std::optional<Machine> machine) const
{
    if (!named.empty())
        return {named};
    return configured_template_candidates(machine.value_or(this_machine()));
}

} // namespace zirven
