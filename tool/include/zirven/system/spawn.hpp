// The tool's one way to run another program (patchelf, for the objects of a
// bundle): started without a shell, waited for to its end.
#pragma once

#include <string>
#include <vector>

namespace zirven {

// Runs arguments (arguments[0] looked up in PATH, with this process's
// environment) and waits for it. Throws Error "<program> is needed to
// <purpose> and is not installed (Debian package <program>)" when there is
// no such program, "cannot start <program>: <reason>" when it cannot be
// started, and "<program> failed to <purpose>" unless it exits with status 0.
void run_tool(const std::vector<std::string>& arguments, const std::string& purpose);

} // namespace zirven
