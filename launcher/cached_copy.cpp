#include "cached_copy.h"

#include "child.h"
#include "cleanup.h"
#include "directories.h"
#include "path_template.h"
#include "payload_symbols.h"
#include "prepare.h"
#include "report.h"
#include "retry.h"
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* main_entry_name()
{
    const char* name = zirven_settings + zirven::SETTINGS_MAIN_OFFSET;
    return name[zirven::SETTINGS_MAIN_SIZE - 1] == '\0' ? name : "";
}

// path = dir "/" name, refused (false) when it would not fit.
bool join(char* path, const char* dir, const char* name)
{
    size_t dir_length = strlen(dir);
    size_t name_length = strlen(name);
    if (dir_length + 1 + name_length > PATH_BUFFER_SIZE - 1)
        return false;
    memcpy(path, dir, dir_length);
    path[dir_length] = '/';
    memcpy(path + dir_length + 1, name, name_length + 1);
    return true;
}

// A directory that only this user can change: owned by the effective user
// and writable by nobody else.
bool is_private_directory(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory that holds the copy and its staging sibling: made (mode 0700)
// when missing, then accepted only as a private directory, opened without
// following a link in its place.
bool copy_location_usable()
{
    LauncherState& s = launcher_state;
    ensure_parent_directories(s.cached_dir);
    PathBuffer parent;
    memcpy(parent, s.cached_dir, sizeof parent);
    char* slash = strrchr(parent, '/');
    if (slash == nullptr || slash == parent)
        return false; // the root itself is no place for a copy
    *slash = '\0';
    int fd = retry_on_eintr([&] { return open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return false;
    struct stat status;
    bool usable = fstat(fd, &status) == 0 && is_private_directory(status);
    close(fd);
    return usable;
}

enum class Copy { absent, complete, damaged, foreign };

// The copy under the final name, and its program at program_path.
Copy examine_copy(const char* program_path)
{
    LauncherState& s = launcher_state;
    struct stat status;
    if (lstat(s.cached_dir, &status) != 0)
        return errno == ENOENT ? Copy::absent : Copy::foreign;
    if (!is_private_directory(status))
        return Copy::foreign;
    struct stat program;
    if (stat(program_path, &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
        return Copy::damaged;
    return Copy::complete;
}

[[noreturn]] void exit_with_damaged_copy()
{
    fprintf(stderr,
            "Error, cached copy '%s' is damaged (its program is missing or not executable); remove it "
            "(zirven clean --cache, or rm -rf) and run again.\n",
            launcher_state.cached_dir);
    end_launcher(2);
}

// The program replaces the launcher: its exit status and signals are its own
// and nothing is removed afterwards. A termination signal that came before
// is served first (the clean-up removes the staging directory, if any, and
// the run ends with status 2); one that comes during the exec's preparation
// ends the process by its default action.
[[noreturn]] void exec_in_place(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    char** program_argv = prepare_program_start(argc, argv);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : TERMINATION_SIGNALS)
        sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    if (s.pending_signal) {
        run_pending_clean_up();
        end_launcher(2);
    }
    restore_default_dispositions();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int error = exec_program(s.child_program_path, program_argv);
    report_exec_error(s.child_program_path, error);
    end_launcher(2);
}

// The run goes on as a per-run one, in a directory of the built-in template.
void fall_back_to_per_run()
{
    LauncherState& s = launcher_state;
    s.cached_copy = false;
    s.cached_dir[0] = '\0';
    s.child_program_path[0] = '\0';
    name_extraction_directory_from(EXTRACTION_DIR_TEMPLATE);
}

} // namespace

void use_cached_copy(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    if (!s.cached_copy)
        return;
    const char* main_name = main_entry_name();
    if (main_name[0] == '\0' || s.cached_dir[0] != '/' || !join(s.child_program_path, s.cached_dir, main_name)) {
        fall_back_to_per_run();
        return;
    }
    switch (examine_copy(s.child_program_path)) {
    case Copy::complete:
        exec_in_place(argc, argv);
    case Copy::damaged:
        exit_with_damaged_copy();
    case Copy::foreign:
        fall_back_to_per_run();
        return;
    case Copy::absent:
        break;
    }
    // The staging directory: a sibling, so that the rename stays within one
    // file system, and private to this run.
    char suffix[64];
    char identifier[12];
    new_random_identifier(identifier);
    snprintf(suffix, sizeof suffix, ".staging-%ld-%s", static_cast<long>(getpid()), identifier);
    size_t length = strlen(s.cached_dir);
    if (length + strlen(suffix) > PATH_BUFFER_SIZE - 1 || !copy_location_usable()) {
        fall_back_to_per_run();
        return;
    }
    memcpy(s.extraction_dir, s.cached_dir, length);
    memcpy(s.extraction_dir + length, suffix, strlen(suffix) + 1);
    s.child_program_path[0] = '\0'; // the first entry's path in the staging directory, once written
}

void settle_cached_copy(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    if (!s.cached_copy)
        return;
    // A termination signal during the unpacking: its clean-up removes the
    // staging directory, and the run ends as a per-run one would.
    if (s.pending_signal) {
        run_pending_clean_up();
        end_launcher(2);
    }
    // The program's path once the copy has its final name: the first entry's
    // name below it.
    PathBuffer staged_program;
    memcpy(staged_program, s.child_program_path, sizeof staged_program);
    const char* first_name = staged_program + strlen(s.extraction_dir) + 1;
    if (!join(s.child_program_path, s.cached_dir, first_name))
        exit_with_message(MESSAGE_BAD_DATA);
    // Power loss after the rename must not leave a final directory whose
    // files never reached the disk: they are flushed before it gets its name.
    int fd = retry_on_eintr([&] { return open(s.extraction_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    if (rename(s.extraction_dir, s.cached_dir) == 0)
        exec_in_place(argc, argv);
    // Lost to a concurrent first run, whose copy is complete by the same rule.
    if (examine_copy(s.child_program_path) == Copy::complete) {
        remove_directory_tree(s.extraction_dir);
        exec_in_place(argc, argv);
    }
    // Neither ours nor a usable one in place: run from the staging copy, as a
    // per-run launch would, and remove it afterwards.
    s.cached_copy = false;
    memcpy(s.child_program_path, staged_program, sizeof staged_program);
}
