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

// The first thing wrong with a blob or an entry stream: damaged data rather
// than a failure of the tool.
class BlobProblem : public Error {
public:
    using Error::Error;
};

// what + ": " + strerror(error), thrown as an Error.
[[noreturn]] void throw_system_error(std::string_view what, int error);

} // namespace zirven
