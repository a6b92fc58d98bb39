// Failures that the command line reports as one "zirven: error: ..." line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zirven {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// what + ": " + strerror(error), thrown as an Error.
[[noreturn]] void throw_system_error(std::string_view what, int error);

} // namespace zirven
