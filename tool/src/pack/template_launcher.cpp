/*
 * Finds the launcher file that a packed output is made from. TemplateChoice gives the candidates,
 * in order of preference, and find_template_launcher takes the first that exists.
 */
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
    TemplateCandidates candidates;
    if (const std::optional<fs::path> own = own_directory())
        candidates.push_back((*own / build::TEMPLATES_BESIDE / machine->template_name).lexically_normal());
    if (build::build_tree_paths == nullptr)
        return candidates;
    // Skips empty paths and one equal to the first candidate, so the error message does not name
    // it twice.
    for (const build::BuiltTemplate& built : build::build_tree_paths().templates)
        if (built.machine == machine->name && *built.path != '\0' &&
            (candidates.empty() || candidates.front() != built.path))
            candidates.push_back(built.path);
    return candidates;
}

fs::path find_template_launcher(const TemplateCandidates& candidates)
{
    std::string looked;
    for (const fs::path& candidate : candidates) {
        // With an error code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code error;
        if (fs::exists(candidate, error))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + in_quotes(candidate);
    }
    throw Error("no launcher template; looked for " + (looked.empty() ? std::string("none") : looked));
}

TemplateCandidates TemplateChoice::candidates(std::optional<Machine> machine) const
{
    // A named template has no fallback, and machine is ignored here; pack.cpp compares the
    // machines once the launcher is opened.
    if (!named.empty())
        return {named};
    return configured_template_candidates(machine.value_or(this_machine()));
}

} // namespace zirven
