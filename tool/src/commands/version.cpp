/*
 * Hands out the version text that the build info header defines.
 */
#include "zirven/commands/version.hpp"

#include "zirven_build_info.hpp"

namespace zirven {

std::string_view zirven_version()
{
    return build::VERSION;
}

} // namespace zirven
