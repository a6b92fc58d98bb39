/*
 * Starts a helper with posix_spawnp, waits for it and turns its wait status into words. The
 * child's pid is registered through set_helper_process while it is being waited for, and cleared
 * on both ways out of the wait.
 */
#include "zirven/process.hpp"

#include "zirven/error.hpp"
#include "zirven/temp_files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zirven {

namespace {

// Frees the spawn attributes on every way out.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

} // namespace

int run_process(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    // These pointers borrow the strings in argv, which outlive the call. argv must hold at least
    // the program name.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters: standard error copies descriptor 1 after that points to the log. Both
    // then share one file offset, so neither overwrites the other.
    posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself; errno is not used here.
    int error = posix_spawnp(&pid, arguments[0], &files.actions, nullptr, arguments.data(), environ);
    if (error != 0)
        throw_system_error("cannot run " + in_quotes(argv[0]), error);
    set_helper_process(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Saved first, because the next call could change errno.
            int wait_error = errno;
            set_helper_process(0);
            throw_system_error("cannot wait for " + in_quotes(argv[0]), wait_error);
        }
    }
    set_helper_process(0);
    return status;
}

std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // The name comes without its prefix and is null for an unknown signal: 9 gives "KILL",
        // printed as "signal 9 (SIGKILL)".
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "was killed by signal " + std::to_string(WTERMSIG(status)) +
               (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
    }
    return "ended with wait status " + std::to_string(status);
}

} // namespace zirven
