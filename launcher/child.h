// Child launch and wait.
#pragma once

// Prepares the program's start as prepare_program_start does (the published
// variables, argv[0], the start arguments), runs child_program_path as a
// child with that vector, waits for it, cleans up and returns the launcher's
// exit status: the child's exit code, 128 + the signal number when a signal
// ended it, 0 when no status can be known, 2 when the wait failed. Ends the
// process with status 2 when the child cannot be created (or its start
// arguments are damaged or cannot be allocated); in the child it never
// returns.
int launch_child_and_wait(int argc, char** argv);

// The exit status that a wait status stands for, as shells report it.
int exit_status_of(int wait_status);
