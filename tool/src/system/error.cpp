/*
 * Turns an errno value into a thrown Error that reads "what: reason".
 */
#include "zirven/system/error.hpp"

#include <cstring>
#include <string>

namespace zirven {

void throw_system_error(std::string_view what, int error)
{
    throw Error(std::string(what) + ": " + std::strerror(error));
}

} // namespace zirven
