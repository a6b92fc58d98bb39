/*
 * Runs an external program, found through PATH, and waits for it to end. A failed start, a death
 * by signal and a nonzero exit status all become an Error.
 */
#include "zirven/system/spawn.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/posix_io.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zirven {

void run_tool(const std::vector<std::string>& arguments, const std::string& purpose)
{
    std::vector<char*> argv;
    // posix_spawnp takes char* but leaves the strings unchanged; arguments must hold at least the
    // program's name.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the result, not in errno.
    const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error == ENOENT)
        throw Error(arguments[0] + " is needed to " + purpose + " and is not installed (Debian package " +
                    arguments[0] + ")");
    if (error != 0)
        throw_system_error("cannot start " + arguments[0], error);
    int status = 0;
    if (retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
        throw_system_error("cannot wait for " + arguments[0], errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Error(arguments[0] + " failed to " + purpose);
}

} // namespace zirven
