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

// A command line that asks for something impossible (a missing or
// contradictory option): reported like any Error, with status 2 and a
// pointer to the command's help.
class UsageError : public Error {
public:
    using Error::Error;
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
