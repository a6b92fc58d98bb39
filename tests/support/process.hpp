// Runs a program as a test subject: its own process group, chosen umask,
// signal mask and dispositions, environment overrides, standard input from
// /dev/null, captured output, and every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/users.hpp"

namespace zirven_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Variables added to the environment, or replacing what is there.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct Launch {
    // Not an aggregate: a braced list of strings passed to run is an argv.
    Launch() = default;

    std::string program;                                   // what is executed; no PATH search without a slash
    std::vector<std::string> argv;                         // argv[0] included
    bool empty_argv = false;                               // run with argc == 0
    std::map<std::string, std::optional<std::string>> env; // nullopt unsets
    std::optional<mode_t> umask = 022;                     // nullopt keeps this process's
    std::vector<int> blocked_signals;
    std::vector<int> ignored_signals;
    std::optional<TestUser> as_user;                       // run as this user (the caller must be root)
};

struct RunResult {
    int status = -1; // as a shell reports it: the exit code, or 128 + the signal
    int wait_status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

class Process {
public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the subject writes a line to the descriptor that it finds
    // in PROBE_READY_FD; false when the deadline passes first.
    bool wait_ready(std::chrono::milliseconds limit);
    // Collects output and the exit status; kills the whole group when the
    // deadline passes.
    RunResult finish(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    int ready_ = -1;
    Clock::time_point start_;
    RunResult result_;
};

// A plain command: argv[0] is the program, nothing else changed.
Launch command(std::vector<std::string> argv);

RunResult run(const Launch& launch, std::chrono::milliseconds limit = 30s);

// argv with env added, in this process's umask; a subject still running at
// the deadline is killed and fails the test.
RunResult run(const std::vector<std::string>& argv, const EnvOverrides& env = {},
              std::chrono::milliseconds limit = 120s);

// The zirven tool as built, with TMPDIR pointed at tmpdir.
RunResult run_zirven(const std::vector<std::string>& arguments, const std::filesystem::path& tmpdir,
                     const EnvOverrides& env = {});

// A pidfd of pid (close it when done), or -1.
int open_pidfd(pid_t pid);

// Waits for pid, a child of this process, to end, for at most limit; returns
// its wait status, or nothing when the deadline passed (the process is then
// killed and reaped).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit = 20s);

// Waits for pid to end without reaping it; false when the deadline passed.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = 20s);

} // namespace zirven_test
