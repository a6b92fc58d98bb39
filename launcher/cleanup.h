// Clean-up and termination signals.
//
// The handler of SIGINT, SIGQUIT and SIGTERM only records the signal. The
// clean-up itself lists directories, allocates and prints, so it runs in the
// main flow: between entries and file chunks during the extraction, and in
// the waits for the child, which block in ppoll with the signals unblocked
// only for its duration, so that a signal arriving just before the wait
// still wakes it.
#pragma once

#include <signal.h>

// The signals that start the clean-up.
constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM};

// Installs on_termination_signal for SIGINT, SIGQUIT and SIGTERM.
void install_termination_handling();

// SIG_DFL for SIGINT, SIGQUIT and SIGTERM again: before a program starts in
// this process or in a child that shares its memory. Only system calls.
void restore_default_dispositions();

// The handler: records the signal and keeps errno.
void on_termination_signal(int signal_number);

// Runs stop_child_and_clean_up once for every signal recorded since the last
// call (and so may end the process as it may); does nothing when none is
// pending.
void run_pending_clean_up();

// Waits until the child's pidfd is readable (fd >= 0), timeout_ms have passed
// (-1: no limit) or a termination signal is pending. Returns true when a
// signal is pending; the caller runs the clean-up.
bool wait_for_child_or_signal(int fd, int timeout_ms);

// Gives a running child 25 polls 200 ms apart to end, then SIGKILL; removes
// the extraction tree when cleanup_enabled is set. Returns in every case but
// one: when memory for the removal runs out it ends the process. May change errno.
void stop_child_and_clean_up();
