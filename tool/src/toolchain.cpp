/*
 * Builds the Toolchain, which carries the ordered list of places for the launcher template, and
 * picks the template from it. The list is made once in configured(), while the file system is
 * asked at each call of launcher_template().
 */
#include "zirven/toolchain.hpp"

#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven_build_info.hpp"
#include "zirven_template_paths.hpp"

#include <system_error>

namespace zirven {
namespace fs = std::filesystem;

Toolchain Toolchain::configured()
{
    Toolchain toolchain;
    // /proc/self/exe rather than argv[0]: found through PATH or a symbolic
    // link, the executable still sits in its own installation.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, only the build-time path remains, so the list is never empty.
    if (!error)
        toolchain.template_candidates.push_back(
            (self.parent_path() / build::LAUNCHER_TEMPLATE_BESIDE).lexically_normal());
    // Compared as text with the normalised first entry, so "/a/b/../c" there matches "/a/c" here.
    fs::path built = build::LAUNCHER_TEMPLATE_BUILT;
    if (toolchain.template_candidates.empty() || toolchain.template_candidates.front() != built)
        toolchain.template_candidates.push_back(built);
    return toolchain;
}

fs::path Toolchain::launcher_template() const
{
    std::string looked;
    for (const fs::path& candidate : template_candidates) {
        std::error_code error;
        // The first match wins, so the order of the list decides.
        if (fs::exists(candidate, error))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + in_quotes(candidate);
    }
    throw Error("no launcher template; looked for " + (looked.empty() ? std::string("none") : looked));
}

std::string_view zirven_version()
{
    return build::VERSION;
}

} // namespace zirven
