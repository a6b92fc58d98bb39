// Shell completion for bash, zsh and fish, made from the parser itself so
// that it never falls behind the options.
//
// What an option's value completes to follows from its type name: a name
// with '|' ("x86_64|aarch64") is the list of its values, "DIR" directories,
// "PROGRAM" the commands of PATH and files, anything else files. A
// positional completes the same way, except that the help command's
// COMMAND completes to command names. Commands and options of the hidden
// group ("") are left out.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// The shells that completion_script writes for.
const std::vector<std::string>& completion_shells();

// The completion script of app for shell (one of completion_shells()).
std::string completion_script(const CLI::App& app, std::string_view shell);

} // namespace zirven
