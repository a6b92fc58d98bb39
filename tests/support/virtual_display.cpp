#include "support/virtual_display.hpp"

#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zirven_test {

namespace {

constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr auto STOP_DEADLINE = std::chrono::seconds(10);
// The descriptor that the server writes its display number to.
constexpr int DISPLAY_FD = 3;

std::string last_line(const std::string& text)
{
    std::size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    std::size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

} // namespace

VirtualDisplay::VirtualDisplay(int width, int height, std::chrono::milliseconds limit)
{
    if (access(XVFB, X_OK) != 0) {
        why_ = std::string(XVFB) + " is not installed (make test installs xvfb)";
        return;
    }
    const fs::path log = scratch_ / "xvfb.log";
    int number_pipe[2];
    if (pipe2(number_pipe, O_CLOEXEC) != 0) {
        why_ = "pipe failed";
        return;
    }
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Everything the child needs is prepared before fork: it only execs.
    std::vector<std::string> args{XVFB, "-displayfd", std::to_string(DISPLAY_FD), "-screen", "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                  "-noreset"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Its own process group: a signal meant for the test's subjects
        // never reaches it, and a test stopped by the terminal does not
        // leave it behind with the group.
        setpgid(0, 0);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        dup2(number_pipe[1], DISPLAY_FD); // dup2 clears close-on-exec
        execv(XVFB, argv.data());
        _exit(127);
    }
    close(number_pipe[1]);
    close(log_fd);
    close(null_fd);
    if (pid_ < 0) {
        close(number_pipe[0]);
        why_ = "fork failed";
        return;
    }

    // The number arrives with a newline once the server listens; an end of
    // file first means that it failed.
    const auto deadline = Clock::now() + limit;
    std::string written;
    while (written.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{number_pipe[0], POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            why_ = "Xvfb was not ready within " + std::to_string(limit.count()) + " ms";
            break;
        }
        char buffer[32];
        ssize_t got = read(number_pipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            why_ = "Xvfb ended before it was ready";
            break;
        }
        written.append(buffer, static_cast<std::size_t>(got));
    }
    close(number_pipe[0]);
    if (!why_) {
        char* end = nullptr;
        const long number = std::strtol(written.c_str(), &end, 10);
        if (end == written.c_str() || number < 0)
            why_ = "Xvfb wrote no display number: " + written;
        else
            number_ = static_cast<int>(number);
    }
    if (why_) {
        // SIGTERM first: the server removes its socket and lock file then.
        kill(pid_, SIGTERM);
        wait_for_exit(pid_, STOP_DEADLINE);
        pid_ = -1;
        const std::string line = last_line(read_file(log));
        if (!line.empty())
            *why_ += " (" + line + ")";
    }
}

VirtualDisplay::~VirtualDisplay()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!wait_for_exit(pid_, STOP_DEADLINE))
        ADD_FAILURE() << "Xvfb on " << name() << " did not end within " << STOP_DEADLINE.count()
                      << " s of SIGTERM; killed";
}

} // namespace zirven_test
