#include "program_start.h"

#include "bundled_loader.h"
#include "cleanup.h"
#include "environment.h"
#include "own_path.h"
#include "report.h"
#include "settings.h"
#include "start_command.h"
#include "state.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace {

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

// Sets ZIRVEN_ONEFILE_DIRECTORY to the directory of the launcher's own path
// (read already), as dirname names it: the path is cut at its last '/' for
// the call (which keeps a copy) and mended after it, rather than copied into
// a buffer of its own first.
void set_own_directory()
{
    char* own_path = launcher_state.own_path;
    char* slash = strrchr(own_path, '/');
    if (slash == nullptr) {
        set_environment_or_end("ZIRVEN_ONEFILE_DIRECTORY", ".");
        return;
    }
    char* cut = slash == own_path ? slash + 1 : slash; // "/launcher" lies in "/"
    const char kept = *cut;
    *cut = '\0';
    set_environment_or_end("ZIRVEN_ONEFILE_DIRECTORY", own_path);
    *cut = kept;
}

} // namespace

char** prepare_program_start(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    read_own_path_raw();
    set_own_directory();
    set_environment_or_end("ZIRVEN_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "");
    // Without an argv[0] there is no slot to replace, and argv[1] would be the
    // start of the environment: the program then gets the resolved path alone.
    prepare_bundle_environment();
    // An interpreter that finds its library through argv[0] gets its own
    // path when the packed settings ask for it.
    char* first = argv0_is_entry(launcher_state.settings) ? s.child_program_path : s.own_path;
    s.own_path_only[0] = first;
    s.own_path_only[1] = nullptr;
    char** program_argv = argc > 0 ? argv : s.own_path_only;
    program_argv[0] = first;
    return with_start_arguments(program_argv, argc > 0 ? argc : 1);
}

void start_program(const char* path, char** program_argv, const sigset_t* mask, StartingProcess process)
{
    restore_default_dispositions();
    if (mask != nullptr)
        sigprocmask(SIG_SETMASK, mask, nullptr);
    int error = exec_program(path, program_argv);
    report_exec_error(path, error);
    if (process == StartingProcess::vfork_child)
        end_vfork_child(2);
    end_launcher(2);
}
