// An X server of a test's own: Xvfb on a display number that the server
// chooses itself (-displayfd), so that tests running side by side never
// race for one. It is ready when it has written that number, which happens
// only once it accepts connections; every wait has a deadline.
//
// Clients reach it through the socket in /tmp/.X11-unix and through the
// abstract socket of the same name, which needs no file: a client chrooted
// into another root in the same network namespace (an empty root, the
// Debian 11 root) connects all the same.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "support/files.hpp"

namespace zirven_test {

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of width x height at 24 bits and no TCP
    // listener, and waits up to limit for it to be ready.
    VirtualDisplay(int width, int height, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Stops the server: SIGTERM, then SIGKILL when it has not ended within
    // a deadline; it removes its own socket and lock file on SIGTERM.
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Why there is no server (Xvfb missing, failed or not ready in time,
    // with the last line it wrote), or nothing when it runs.
    const std::optional<std::string>& unavailable() const { return why_; }
    // ":N", for DISPLAY.
    std::string name() const { return ":" + std::to_string(number_); }
    int number() const { return number_; }

private:
    ScratchDir scratch_; // the server's log
    pid_t pid_ = -1;
    int number_ = -1;
    std::optional<std::string> why_;
};

} // namespace zirven_test
