// Runs a program as a test subject: its own process group, chosen umask,
// signal mask and dispositions, environment overrides, captured output, and
// every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

struct Launch {
    std::string program;                                  // what is executed
    std::vector<std::string> argv;                        // argv[0] included
    bool empty_argv = false;                              // run with argc == 0
    std::map<std::string, std::optional<std::string>> env; // nullopt unsets
    mode_t umask = 022;
    std::vector<int> blocked_signals;
    std::vector<int> ignored_signals;
};

struct Result {
    int wait_status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;

    // The status as a shell reports it: the exit code, or 128 + the signal.
    int code() const;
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
    Result finish(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int err_ = -1;
    int ready_ = -1;
    Clock::time_point start_;
    Result result_;
};

// A plain command: argv[0] is the program, nothing else changed.
Launch command(std::vector<std::string> argv);

Result run(const Launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace e2e
