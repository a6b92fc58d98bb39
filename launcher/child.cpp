#include "child.h"

#include "cleanup.h"
#include "program_start.h"
#include "report.h"
#include "retry.h"
#include "state.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs in the child: execs the program or ends with status 2. It never
// returns into the launcher's flow and never runs the clean-up. The child
// shares the launcher's memory until the exec (vfork), so it makes system
// calls and nothing else that writes: its arguments were prepared by the
// launcher, and its message goes out in one write of its own rather than
// through stdio, whose streams are the launcher's. (errno is shared too; the
// launcher reads it after the vfork only when no child ran.)
[[noreturn]] void run_child_program(char** child_argv, const sigset_t* inherited_mask)
{
    // A handler run here would record the signal in the launcher's memory:
    // start_program puts the handled signals back to their default while
    // they are still blocked, and only then the mask that the launcher was
    // started with.
    start_program(launcher_state.child_program_path, child_argv, inherited_mask, StartingProcess::vfork_child);
}

// The status that a wait which finds no child reports: the one that a poll of
// the clean-up collected, or 0 when the system reaped the child itself.
int status_without_child()
{
    LauncherState& s = launcher_state;
    s.child_reaped = true;
    return s.child_status_known ? exit_status_of(s.child_status) : 0;
}

int wait_for_child()
{
    LauncherState& s = launcher_state;
    for (;;) {
        if (s.child_reaped)
            return status_without_child();
        // Without a pidfd (an old kernel), the wait becomes a poll every 50 ms.
        int fd = s.child_pidfd_open ? s.child_pidfd : -1;
        if (wait_for_child_or_signal(fd, fd >= 0 ? -1 : 50)) {
            run_pending_clean_up();
            continue;
        }
        int status = 0;
        pid_t result = retry_on_eintr([&] { return waitpid(s.child_pid, &status, fd >= 0 ? 0 : WNOHANG); });
        if (result == s.child_pid) {
            s.child_reaped = true;
            return exit_status_of(status);
        }
        if (result == 0)
            continue;
        if (errno == ECHILD)
            return status_without_child();
        return 2;
    }
}

// vfork rather than fork: the launcher's page tables are not copied for a
// child that execs at once (about 1.5 ms of a tiny application's start on a
// dynamically linked launcher). Every signal stays blocked from before the
// vfork until the child has put back its dispositions, so no handler runs in
// the shared memory; the caller restores inherited_mask. A function of its
// own, so that nothing of the caller's frame lives across the vfork.
pid_t start_child(char** child_argv, sigset_t* inherited_mask)
{
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigprocmask(SIG_BLOCK, &all_signals, inherited_mask);
    pid_t pid = vfork();
    if (pid == 0)
        run_child_program(child_argv, inherited_mask);
    return pid;
}

} // namespace

int exit_status_of(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

int launch_child_and_wait(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    char** child_argv = prepare_program_start(argc, argv);

    sigset_t inherited_mask;
    pid_t pid = start_child(child_argv, &inherited_mask);
    int fork_error = errno;
    sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
    if (pid < 0) {
        stop_child_and_clean_up();
        exit_with_os_error("Error, couldn't launch child (fork)", fork_error);
    }

    s.child_pid = pid;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        s.child_pidfd = fd;
        s.child_pidfd_open = true;
    }
    int status = wait_for_child();
    stop_child_and_clean_up();
    run_pending_clean_up();
    return status;
}
