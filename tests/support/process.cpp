/*
 * Starts test subjects with fork and exec and waits for them under a deadline. The Process
 * constructor leaves the parent with the read ends of three pipes (output, errors, readiness) and
 * a pidfd, which lets one poll watch the streams and the subject's end together. finish drains
 * these, reaps the subject and kills its process group; the destructor does the killing and
 * reaping if finish never did. The run functions wrap that sequence, while the functions at the
 * end wait for processes known only by their pid.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zirven_test {

namespace {

// An exit code of 3 stays 3; a subject killed by SIGKILL (9) at the deadline gives 137.
int status_of(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// Never negative, because poll takes a negative timeout as no limit at all. Once the deadline has
// passed, 0 makes poll look once without waiting.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls fd for input until the deadline, through interruptions; false when
// the deadline passed.
bool poll_until(int fd, Clock::time_point deadline)
{
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        // The time left is worked out anew on each turn, so interruptions cannot stretch the
        // deadline.
        ready = poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Later steps win: this process's environment, then PROBE_READY_FD, then the launch's own entries,
// which can replace or unset either. The map keeps one entry per name.
std::vector<std::string> environment_for(const Launch& launch, int ready_fd)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Split at the first "=", so "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["PROBE_READY_FD"] = std::to_string(ready_fd);
    for (const auto& [name, value] : launch.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

} // namespace

Process::Process(const Launch& launch)
{
    int out[2], err[2], ready[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        throw std::runtime_error("cannot open /dev/null");
    // Everything the child needs is prepared before fork: it only execs.
    std::vector<std::string> env_strings = environment_for(launch, ready[1]);
    // These pointers lead into env_strings, as those of argv lead into args; neither vector may
    // change before the fork.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.argv;
    std::vector<char*> argv;
    if (!launch.empty_argv)
        for (auto& s : args)
            argv.push_back(s.data());
    argv.push_back(nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : launch.blocked_signals)
        sigaddset(&mask, sig);

    start_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        if (launch.umask)
            umask(*launch.umask);
        // Ignored signals stay ignored across exec, so what this process ignores would reach the
        // subject. The launch's own list has to be applied after this reset.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        for (int sig : launch.ignored_signals)
            signal(sig, SIG_IGN);
        // The mask survives exec too. It is set as a whole, so signals blocked in this process do
        // not stay blocked in the subject.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // The copies made by dup2 do not inherit close-on-exec, so they last through exec while
        // the original pipe ends close.
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The ready descriptor must survive exec, into the launcher's child.
        int flags = fcntl(ready[1], F_GETFD);
        fcntl(ready[1], F_SETFD, flags & ~FD_CLOEXEC);
        if (launch.as_user && !become(*launch.as_user))
            _exit(126);
        // Comes back only on failure. _exit skips the exit handlers and buffered output copied
        // from the test process; 127 marks a failed exec, 126 above a failed change of user.
        execvpe(launch.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Done on both sides of the fork: whichever runs first, the group exists before this process
    // may signal it.
    setpgid(pid_, pid_);
    pidfd_ = open_pidfd(pid_);
    close(null);
    // While this process held a write end open, reading that pipe would never reach its end.
    close(out[1]);
    close(err[1]);
    close(ready[1]);
    out_ = out[0];
    err_ = err[0];
    ready_ = ready[0];
}

Process::~Process()
{
    // finish stores the real wait status when it reaps, so -1 means that the subject is still to
    // be killed and reaped.
    if (pid_ > 0 && result_.wait_status == -1) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, out_, err_, ready_})
        if (fd >= 0)
            close(fd);
}

bool Process::wait_ready(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        if (!poll_until(ready_, deadline))
            return false;
        char buffer[64];
        ssize_t n = read(ready_, buffer, sizeof buffer);
        // Zero means that every holder of the write end closed it, so no line can come and waiting
        // for the deadline is pointless.
        if (n <= 0)
            return false;
        line.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

RunResult Process::finish(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    bool exited = false;
    // Read both streams to their end and the exit together: a grandchild
    // may keep the streams open after the subject has ended.
    while (!exited || out_ >= 0 || err_ >= 0) {
        pollfd fds[3];
        int n = 0;
        for (int fd : {out_, err_})
            if (fd >= 0)
                fds[n++] = pollfd{fd, POLLIN, 0};
        // Left out once the subject is reaped: its pidfd would stay readable and keep poll from
        // ever waiting.
        if (!exited)
            fds[n++] = pollfd{pidfd_, POLLIN, 0};
        int ready = poll(fds, static_cast<nfds_t>(n), remaining_ms(deadline));
        if (ready <= 0) {
            result_.timed_out = true;
            kill(-pid_, SIGKILL);
            // If the subject had already ended and a grandchild held the streams open, its own
            // status is kept, with timed_out set.
            if (!exited)
                waitpid(pid_, &result_.wait_status, 0);
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == pidfd_) {
                waitpid(pid_, &result_.wait_status, 0);
                exited = true;
                // Measured to the subject's exit, not to the end of its streams; it stays 0 for a
                // subject killed at the deadline.
                result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
                continue;
            }
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // A reference to the member itself, so that the -1 below takes the stream out of the
            // next poll and lets the loop end.
            int& fd = fds[i].fd == out_ ? out_ : err_;
            if (got <= 0) {
                close(fd);
                fd = -1;
            } else {
                (fds[i].fd == out_ ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    kill(-pid_, SIGKILL); // leave no stray member of the group behind
    result_.status = status_of(result_.wait_status);
    return result_;
}

Launch command(std::vector<std::string> argv)
{
    Launch launch;
    // Copied before argv is moved from; argv must hold at least one string.
    launch.program = argv.front();
    launch.argv = std::move(argv);
    return launch;
}

RunResult run(const Launch& launch, std::chrono::milliseconds limit)
{
    Process process(launch);
    return process.finish(limit);
}

RunResult run(const std::vector<std::string>& argv, const EnvOverrides& env, std::chrono::milliseconds limit)
{
    Launch launch = command(argv);
    launch.umask = std::nullopt;
    for (const auto& [name, value] : env)
        launch.env[name] = value;
    RunResult result = run(launch, limit);
    if (result.timed_out)
        ADD_FAILURE() << argv.front() << " still running after " << limit.count() << " ms; killed";
    return result;
}

RunResult run_zirven(const std::vector<std::string>& arguments, const std::filesystem::path& tmpdir,
                     const EnvOverrides& env)
{
    std::vector<std::string> argv{ZIRVEN_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // tmpdir goes in first, so a TMPDIR in env replaces it.
    EnvOverrides with_tmpdir{{"TMPDIR", tmpdir.string()}};
    with_tmpdir.insert(with_tmpdir.end(), env.begin(), env.end());
    return run(argv, with_tmpdir);
}

int open_pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

namespace {

// -1 when the process is gone (or pidfd_open is not there), else 1 when it
// ended within the deadline and 0 when it did not.
int poll_end(pid_t pid, std::chrono::milliseconds limit)
{
    // A pidfd turns readable when the process ends, whether or not it is reaped, so this takes no
    // status away and also works for processes that are not children.
    int fd = open_pidfd(pid);
    if (fd < 0)
        return -1;
    bool ended = poll_until(fd, Clock::now() + limit);
    close(fd);
    return ended ? 1 : 0;
}

} // namespace

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit)
{
    return poll_end(pid, limit) == 1;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit)
{
    // Only a passed deadline kills. On -1 the waitpid below decides, and it fails if pid is no
    // child left to reap.
    if (poll_end(pid, limit) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result != pid)
        return std::nullopt;
    // The raw wait status, unlike RunResult's status: an exit code of 3 is 768 here, to be read
    // with WIFEXITED and WEXITSTATUS.
    return status;
}

} // namespace zirven_test
