// Child launch and wait.
#pragma once

// Publishes ZIRVEN_ONEFILE_DIRECTORY and ZIRVEN_ORIGINAL_ARGV0, runs
// child_program_path as a child with argv (argv[0] replaced by the resolved
// own path), waits for it, cleans up and returns the launcher's exit status:
// the child's exit code, 128 + the signal number when a signal ended it, 0
// when no status can be known, 2 when the wait failed. Ends the process with
// status 2 when the child cannot be created; in the child it never returns.
int launch_child_and_wait(int argc, char** argv);

// The exit status that a wait status stands for, as shells report it.
int exit_status_of(int wait_status);
