/*
 * Finds the launcher template in two steps: one function lists the places to look, the other
 * returns the first that exists or throws an Error naming them all. The place relative to the
 * running executable comes before the one fixed at build time.
 */
#include "zirven/template_launcher.hpp"

#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven_template_paths.hpp"

#include <system_error>

namespace zirven {
namespace fs = std::filesystem;

TemplateCandidates configured_template_candidates()
{
    TemplateCandidates candidates;
    // /proc/self/exe rather than argv[0]: found through PATH or a symbolic
    // link, the executable still sits in its own installation.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error)
        candidates.push_back((self.parent_path() / build::LAUNCHER_TEMPLATE_BESIDE).lexically_normal());
    fs::path built = build::LAUNCHER_TEMPLATE_BUILT;
    // Skipped when both places are the same, so that the error message does not name it twice.
    if (candidates.empty() || candidates.front() != built)
        candidates.push_back(built);
    return candidates;
}

fs::path find_template_launcher(const TemplateCandidates& candidates)
{
    std::string looked;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // With the error code, a candidate that cannot be examined counts as absent instead of
        // throwing.
        if (fs::exists(candidate, error))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + in_quotes(candidate);
    }
    throw Error("no launcher template; looked for " + (looked.empty() ? std::string("none") : looked));
}

} // namespace zirven
