// The zirven command line.
#pragma once

namespace zirven {

// Parses argv and runs the subcommand; returns the exit status.
int run_cli(int argc, char** argv);

} // namespace zirven
