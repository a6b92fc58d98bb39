// Failure reporters and the ways out: every fatal end of the launcher, and
// of its vfork child, leaves through this unit. report_os_error,
// write_error_line and write_text_line return; the exit_with_* functions
// end the process with status 2 through end_launcher and run no clean-up,
// so what was extracted stays; the abort_* functions end it with SIGABRT.
// Its messages go to standard error, but for exit_with_message's.
#pragma once

#include <stdlib.h>
#include <unistd.h>

// How the exit_with_* functions, and the ordinary ends after a clean-up,
// leave. The launcher exits; the fuzzing build (ZIRVEN_FUZZING, never
// shipped) hands the end to its harness, which unwinds to the next input
// instead of ending the process.
#ifdef ZIRVEN_FUZZING
[[noreturn]] void fuzzing_end_of_run(int status);
[[noreturn]] inline void end_launcher(int status) { fuzzing_end_of_run(status); }
#else
[[noreturn]] inline void end_launcher(int status) { exit(status); }
#endif

// How a vfork child that could not exec leaves: _exit, since it shares the
// launcher's memory and must neither run its exit handlers nor flush its
// streams.
[[noreturn]] inline void end_vfork_child(int status) { _exit(status); }

// Writes "<what>: <strerror(error_number)>\n" on standard error and returns.
void report_os_error(const char* what, int error_number);

// report_os_error in one write(2) call on a buffer of its own, touching no
// stdio stream: for a vfork child, which shares the launcher's memory. Text
// beyond 1023 bytes is cut; the newline always ends the line.
void write_error_line(const char* what, int error_number);

// text and a newline on standard error in one write(2) call, as
// write_error_line does; text beyond 1023 bytes is cut.
void write_text_line(const char* text);

// "<what>: <strerror(error_number)>" on standard error, status 2.
[[noreturn]] void exit_with_os_error(const char* what, int error_number);

// Writes message and a newline on standard output, not standard error (the
// launcher's published behaviour for these messages: MESSAGE_*), and exits
// with status 2.
[[noreturn]] void exit_with_message(const char* message);

// "Error, failed to open '<target_path>' for writing." on standard error, status 2.
[[noreturn]] void exit_with_open_error();

// "Error, couldn't unpack file to target path.: <strerror(errno)>" on standard error, status 2.
[[noreturn]] void exit_with_unpack_error();

// "Error, extraction directory '<extraction_dir>' exists already." on standard
// error, status 2. Nothing is removed: the object is not this run's.
[[noreturn]] void exit_with_existing_directory();

// "Error, target path for '<entry_name>' would exceed 4095 bytes." on
// standard error, status 2.
[[noreturn]] void exit_with_long_target_path();

// "Error, cached copy '<cached_dir>' is damaged (its program is missing or
// not executable); remove it (zirven clean --cache, or rm -rf) and run
// again." on standard error, status 2.
[[noreturn]] void exit_with_damaged_copy();

// "Error, cached copy '<cached_dir>' could not be put in place, and its
// programs name their loader there." on standard error, status 2.
[[noreturn]] void exit_with_unplaced_bundle_copy();

// "Error, the bundled loader's path '<directory>/<name>' does not fit the
// <room> bytes that '<target_path>' reserves for it." on standard error,
// status 2.
[[noreturn]] void exit_with_long_loader_path(const char* directory, const char* name, size_t room);

// One line on standard error, status 2, naming the component at which the
// walk to path stopped (launcher_state.walk_fault_path) and why: "Error, a
// bundle does not unpack below '<path>': '<component>' <walk_fault>; ..."
// for a rule it failed, "Error, couldn't make or open '<component>' for a
// bundle's per-run directory '<path>': <strerror(walk_error)>" otherwise.
[[noreturn]] void exit_with_unsafe_user_directory(const char* path);

// "Error, a bundle does not run from '<directory>': it holds <why>; ..." on
// standard error, status 2: with built_in (the built-in per-run template
// named the directory), the variable to change. why is a MESSAGE_UNFIT_*
// text. Bytes of the directory that would break the line are shown as \xNN.
[[noreturn]] void exit_with_unfit_directory(const char* directory, const char* why, bool built_in);

// "Error, refusing to run with privileges that the caller lacks (...)" on
// standard error in one write(2) call, then _exit with status 2 (no exit
// handlers run).
[[noreturn]] void exit_with_elevated_privileges();

// "Error, couldn't runtime expand spec '<templ>'." on standard error, then
// abort(): the one fatal end whose status is 134.
[[noreturn]] void abort_with_unexpanded_template(const char* templ);

// abort() without a message: for a condition that the launcher's own flow
// never produces.
[[noreturn]] void abort_on_broken_invariant();

constexpr const char* MESSAGE_NO_MEMORY = "Error, couldn't allocate memory.";
constexpr const char* MESSAGE_UNFIT_FOR_LISTS =
    "':', which would split the lists of directories that the bundle sets";
constexpr const char* MESSAGE_UNFIT_FOR_XML =
    "a byte that XML cannot hold (a control character, or no UTF-8), and the bundle writes it into XML files";
constexpr const char* MESSAGE_BAD_DATA = "Error, couldn't decode attached data.";
