// Child launch and wait.
#pragma once

// How often, and how far apart, an exec refused with ETXTBSY is tried.
constexpr int EXEC_ATTEMPTS = 10;
constexpr long EXEC_RETRY_NS = 100000000L;

// Publishes ZIRVEN_ONEFILE_DIRECTORY and ZIRVEN_ORIGINAL_ARGV0 and returns the
// program's argument vector: argv with argv[0] replaced by the resolved own
// path, or that path alone when argc is 0 (in launcher_state.own_path_only).
char** prepare_program_start(int argc, char** argv);

// execv(path, program_argv), tried again while the file is busy; returns the
// errno of the last attempt. Only system calls: safe in a vfork child.
int exec_program(const char* path, char** program_argv);

// "Error, couldn't launch child (exec): <reason>" on standard error, and a
// second line when the program's file system is mounted noexec. Only system
// calls and strerror: safe in a vfork child.
void report_exec_error(const char* path, int error);

// Publishes ZIRVEN_ONEFILE_DIRECTORY and ZIRVEN_ORIGINAL_ARGV0, runs
// child_program_path as a child with argv (argv[0] replaced by the resolved
// own path), waits for it, cleans up and returns the launcher's exit status:
// the child's exit code, 128 + the signal number when a signal ended it, 0
// when no status can be known, 2 when the wait failed. Ends the process with
// status 2 when the child cannot be created; in the child it never returns.
int launch_child_and_wait(int argc, char** argv);

// The exit status that a wait status stands for, as shells report it.
int exit_status_of(int wait_status);
