// Running a helper program without a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zirven {

// Runs argv[0] (looked up in PATH when it has no '/') with argv, standard
// input from /dev/null and standard output and error into log; waits and
// returns the wait status. Throws Error when it cannot be started.
int run_process(const std::vector<std::string>& argv, const std::filesystem::path& log);

// "exited with status N" or "was killed by signal N (NAME)".
std::string describe_wait_status(int status);

} // namespace zirven
