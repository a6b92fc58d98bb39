// Starting the program, shared by the two ways a launcher runs it: as a
// child that it waits for (child.cpp), and in its own place, from a cached
// copy (cached_copy.cpp).
#pragma once

#include <signal.h>

// How often, and how far apart, an exec refused with ETXTBSY is tried.
constexpr int EXEC_ATTEMPTS = 10;
constexpr long EXEC_RETRY_NS = 100000000L;

// Publishes ZIRVEN_ONEFILE_DIRECTORY and ZIRVEN_ORIGINAL_ARGV0 (and, for a
// bundle carrying gconv modules, BUNDLE_GCONV_VARIABLE: ZIRVEN_GCV) and
// returns the program's argument vector: argv with argv[0] replaced by the
// resolved own path (the program's own path in the extraction directory
// with --argv0 entry), or that alone when argc is 0 (in
// launcher_state.own_path_only), with the packed start arguments after
// argv[0] (with_start_arguments, which ends the process with status 2 when
// they are damaged or cannot be allocated).
char** prepare_program_start(int argc, char** argv);

// Who ends when the program cannot be started: a vfork child, which shares
// the launcher's memory and must leave through _exit, or the launcher itself.
enum class StartingProcess { vfork_child, launcher };

// Puts SIGINT, SIGQUIT and SIGTERM back to their default disposition, then
// the signal mask to *mask (a handler must never run between the two in a
// vfork child, so the caller has every signal blocked until here; a null
// mask leaves the mask as it is, for a process that installed no handler), and execs
// path with program_argv, tried again while the file is busy (ETXTBSY). When
// the exec fails, writes "Error, couldn't launch child (exec): <reason>" (and
// a second line when the file system is mounted noexec) and ends the process
// with status 2 as process says. Only system calls until then: safe in a
// vfork child.
[[noreturn]] void start_program(const char* path, char** program_argv, const sigset_t* mask,
                                StartingProcess process);
