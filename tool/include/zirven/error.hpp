// Failures that the command line reports as one "zirven: error: ..." line.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zirven {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "'<path>'", the form every message quotes a path in.
std::string in_quotes(const std::filesystem::path& path);

// what + ": " + strerror(error), thrown as an Error.
[[noreturn]] void throw_system_error(std::string_view what, int error);

} // namespace zirven
