/*
 * Quotes paths for messages and throws an Error ending in strerror's text for an errno value.
 */
#include "zirven/error.hpp"

#include <cstring>
#include <string>

namespace zirven {

std::string in_quotes(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

void throw_system_error(std::string_view what, int error)
{
    throw Error(std::string(what) + ": " + std::strerror(error));
}

} // namespace zirven
