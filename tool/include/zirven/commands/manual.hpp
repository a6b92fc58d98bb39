// The manual page zirven(1), made by the tool itself from its parser and
// the hand-written sections of docs/zirven.h2m, so that the one-file tool
// can write it where no build is at hand, and so that it never disagrees
// with --help.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace zirven {

// The page in roff (man(7)): name, synopsis, the tool's own help, each
// visible command's help as it prints it, then the hand-written sections.
// It names no path: nothing of the build or of the machine that runs it.
std::string manual_page(const CLI::App& app);

// text shown as it is in roff: backslashes and hyphens escaped, and no
// line starting a request.
std::string roff_literal(const std::string& text);

} // namespace zirven
