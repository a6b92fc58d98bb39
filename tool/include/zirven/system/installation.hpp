// Where the tool finds its own parts: the programs it runs and the files it
// copies. An installed tool has them beside its bin/ directory; the one-file
// tool carries them inside itself, unpacked beside its bin/zirven, so the
// same rule serves both; the PATH comes last.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zirven {

// The running executable, from /proc/self/exe rather than argv[0]: found
// through PATH or a symbolic link, the executable still sits in its own
// installation. Nothing when /proc is missing.
std::optional<std::filesystem::path> own_executable();

// own_executable's directory.
std::optional<std::filesystem::path> own_directory();

// The first executable regular file called name in the directories of PATH
// (the shell's default list when PATH is unset; an empty entry is the working
// directory, as for the shell). Nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The patchelf that bundling runs: the one beside this executable (the
// one-file tool carries its own, made for the same machine), else the first
// in PATH. Nothing when there is neither.
std::optional<std::filesystem::path> find_patchelf();

// The program name bundling hands to run_tool for patchelf: find_patchelf()'s
// path, or the bare name, which then fails with run_tool's line saying that
// it is not installed.
std::string patchelf_command();

// The path redirection library that bundles of machine_name's programs
// carry ("x86_64", "aarch64"): lib/zirven/libzirven-redirect-<machine>.so
// beside this executable's bin/ directory, as installed and inside the
// one-file tool, then where this build made it. Throws Error naming where it
// looked when it is in neither.
std::filesystem::path find_redirect_library(std::string_view machine_name);

} // namespace zirven
