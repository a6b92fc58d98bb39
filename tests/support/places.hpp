// The places where the end-to-end tests run programs bundled with their
// libraries: here, with LD_LIBRARY_PATH naming the machine's own libraries;
// in an empty root (a tmpfs holding only the packed file, /proc, /dev, /tmp
// and an /etc/passwd of root alone); and in the Debian 11 root (an older
// glibc, support/roots.hpp).
#pragma once

#include "support/fault.hpp"
#include "support/process.hpp"

#include <chrono>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zirven_test {

enum class Place { machine_with_library_path, empty_root, old_root };

// The place as a test name's part: MachineWithLibraryPath, EmptyRoot, Debian11Root.
std::string place_name(Place place);

// googletest prints a place of a test's parameters by its name.
inline void PrintTo(Place place, std::ostream* out)
{
    *out << place_name(place);
}

// What the machine place puts in LD_LIBRARY_PATH.
inline constexpr const char* MACHINE_LIBRARIES = "/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu";

// What a run under strace sets: the sanitizer build's launchers would run
// LeakSanitizer as they end, which cannot work under ptrace and fails the
// run; their leaks are checked by every run that is not traced.
inline constexpr const char* TRACED_SANITIZER_VARIABLE = "ASAN_OPTIONS";
inline constexpr const char* TRACED_SANITIZER_OPTIONS =
    "detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1";

// Why a bundle cannot be run in place here, or nothing: this build's
// launchers are linked against its C library (they start only on this
// machine), private mount namespaces are not allowed, or the Debian 11 root
// at old_root cannot be made. scratch is a directory to try a mount in.
std::optional<std::string> place_unavailable(Place place, const std::filesystem::path& scratch,
                                             const std::filesystem::path& old_root);

// A launch that runs packed, runs times one after the other, chrooted into
// root inside a private mount namespace with /proc, /dev and a fresh /tmp,
// which holds the packed file as /tmp/packed and input (unless empty) as
// /tmp/<input's file name>; with empty, a tmpfs is mounted over root first,
// with an /etc/passwd of root alone. The packed file gets arguments; the
// environment has TMPDIR /tmp, XDG_CACHE_HOME /tmp/cache, HOME /root and no
// LD_LIBRARY_PATH. Its output is that of all runs; the status is the first
// failing run's. A product (unless empty) is a file that each run writes as
// /tmp/<product's file name> in the root: it is moved out to
// <product>.<run> after each run.
Launch in_root(const std::filesystem::path& root, bool empty, const std::filesystem::path& packed,
               const std::filesystem::path& input, int runs, const std::vector<std::string>& arguments,
               const std::filesystem::path& product = {});

// Runs packed runs times one after the other here, with arguments, TMPDIR
// and XDG_CACHE_HOME below scratch, and environment on top (the machine
// place's LD_LIBRARY_PATH, say). Its output is that of all runs; the
// status is the first failing run's, after which none follows. Each run
// has deadline.
RunResult run_here(const std::filesystem::path& packed, const std::vector<std::string>& arguments, int runs,
                   const std::filesystem::path& scratch,
                   const std::vector<std::pair<std::string, std::string>>& environment,
                   std::chrono::seconds deadline = LAUNCH_DEADLINE);

} // namespace zirven_test
