#include "child.h"

#include "bundled_loader.h"
#include "cleanup.h"
#include "own_path.h"
#include "report.h"
#include "state.h"
#include "retry.h"

#include <errno.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <libgen.h>
#include <sys/statvfs.h>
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
    // the handled signals go back to their default while still blocked, and
    // only then does the mask that the launcher was started with return.
    restore_default_dispositions();
    sigprocmask(SIG_SETMASK, inherited_mask, nullptr);
    int error = exec_program(launcher_state.child_program_path, child_argv);
    report_exec_error(launcher_state.child_program_path, error);
    _exit(2);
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
        pid_t result = waitpid(s.child_pid, &status, fd >= 0 ? 0 : WNOHANG);
        if (result == s.child_pid) {
            s.child_reaped = true;
            return exit_status_of(status);
        }
        if (result == 0 || errno == EINTR)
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

char** prepare_program_start(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    const char* own_path = own_executable_path();
    strcpy(s.own_directory, own_path);
    setenv("ZIRVEN_ONEFILE_DIRECTORY", dirname(s.own_directory), 1);
    setenv("ZIRVEN_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
    // Without an argv[0] there is no slot to replace, and argv[1] would be the
    // start of the environment: the program then gets the resolved path alone.
    prepare_bundle_environment();
    // An interpreter that finds its library through argv[0] gets its own
    // path when the packed settings ask for it.
    char* first = argv0_is_entry() ? s.child_program_path : s.own_path;
    s.own_path_only[0] = first;
    s.own_path_only[1] = nullptr;
    char** program_argv = argc > 0 ? argv : s.own_path_only;
    program_argv[0] = first;
    return program_argv;
}

int exec_program(const char* path, char** program_argv)
{
    int error = 0;
    for (int attempt = 1; attempt <= EXEC_ATTEMPTS; ++attempt) {
        execv(path, program_argv);
        error = errno;
        if (error != ETXTBSY)
            break;
        // The file may still be open for writing in a process that forked
        // meanwhile; give it time to close.
        timespec pause{0, EXEC_RETRY_NS};
        nanosleep(&pause, nullptr);
    }
    return error;
}

void report_exec_error(const char* path, int error)
{
    write_error_line("Error, couldn't launch child (exec)", error);
    // The one refusal that a user cannot tell from the message: a file system
    // mounted noexec, as /tmp often is on hardened machines.
    struct statvfs file_system;
    if (error == EACCES && statvfs(path, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0)
        write_text_line("The program's file system is mounted noexec: set TMPDIR to a directory on another "
                        "file system, or pack with --extract-to a template there.");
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
