#include "cleanup.h"

#include "directories.h"
#include "report.h"
#include "state.h"
#include "retry.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int POLL_INTERVAL_MS = 200;
constexpr int GRACE_SLEEPS = 25;

void termination_signals(sigset_t* set)
{
    sigemptyset(set);
    for (int signal_number : TERMINATION_SIGNALS)
        sigaddset(set, signal_number);
}

enum class Poll { running, ended };

// One look at the child without blocking. A poll that reaps the child keeps
// its wait status for the wait that will then find no child.
Poll poll_child()
{
    LauncherState& s = launcher_state;
    int status = 0;
    pid_t result = retry_on_eintr([&] { return waitpid(s.child_pid, &status, WNOHANG); });
    if (result == 0)
        return Poll::running;
    if (result == s.child_pid) {
        s.child_status = status;
        s.child_status_known = true;
        s.child_reaped = true;
    } else if (errno == ECHILD) {
        s.child_reaped = true;
    } else {
        report_os_error("waitpid", errno);
        kill(s.child_pid, SIGKILL);
    }
    return Poll::ended;
}

void stop_child()
{
    LauncherState& s = launcher_state;
    if (poll_child() == Poll::ended)
        return;
    for (int sleeps = 1;; ++sleeps) {
        // The sleep ends early when the child ends or a signal comes; it
        // counts as a whole interval all the same.
        int fd = s.child_pidfd_open ? s.child_pidfd : -1;
        if (wait_for_child_or_signal(fd, POLL_INTERVAL_MS))
            run_pending_clean_up(); // a further signal runs the clean-up again
        if (s.child_reaped)
            return;
        if (sleeps == GRACE_SLEEPS) {
            kill(s.child_pid, SIGKILL);
            return;
        }
        if (poll_child() == Poll::ended)
            return;
    }
}

} // namespace

void on_termination_signal(int)
{
    int saved_errno = errno;
    launcher_state.pending_signal = 1;
    errno = saved_errno;
}

void install_termination_handling()
{
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    termination_signals(&action.sa_mask);
    // Writes and waits that a signal interrupts are resumed; only ppoll,
    // which the kernel never restarts, returns to let the clean-up run.
    action.sa_flags = SA_RESTART;
    for (int signal_number : TERMINATION_SIGNALS)
        sigaction(signal_number, &action, nullptr);
}

void restore_default_dispositions()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number : TERMINATION_SIGNALS)
        sigaction(signal_number, &default_action, nullptr);
}

void run_pending_clean_up()
{
    while (launcher_state.pending_signal) {
        launcher_state.pending_signal = 0;
        stop_child_and_clean_up();
    }
}

bool wait_for_child_or_signal(int fd, int timeout_ms)
{
    // With the signals blocked, the test of the flag and the start of the
    // wait cannot be separated by a signal: ppoll unblocks them atomically
    // (back to the mask that the launcher was started with).
    int saved_errno = errno;
    sigset_t blocked, previous;
    termination_signals(&blocked);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    if (!launcher_state.pending_signal) {
        pollfd child{fd, POLLIN, 0};
        timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
        ppoll(fd >= 0 ? &child : nullptr, fd >= 0 ? 1 : 0, timeout_ms >= 0 ? &timeout : nullptr, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    return launcher_state.pending_signal != 0;
}

void stop_child_and_clean_up()
{
    LauncherState& s = launcher_state;
    if (s.child_pid != 0 && !s.child_reaped)
        stop_child();
    if (s.cleanup_enabled)
        remove_directory_tree(s.extraction_dir);
}
