// The exit status that a child's end stands for.
#include "child.h"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a child that exits with code or raises signal, and returns its wait status.
int status_of_child(int code, int signal_number)
{
    pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (signal_number != 0) {
            signal(signal_number, SIG_DFL);
            raise(signal_number);
        }
        _exit(code);
    }
    std::optional<int> status = zirven_test::wait_for_exit(pid);
    return status.value_or(-1);
}

TEST(ExitStatus, ExitCodeOrShellStyleSignalNumber)
{
    struct Case {
        int code;
        int signal_number;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 0}, {3, 0, 3}, {255, 0, 255},
        {0, SIGSEGV, 139}, {0, SIGTERM, 143}, {0, SIGKILL, 137}, {0, SIGINT, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " signal " + std::to_string(c.signal_number));
        int status = status_of_child(c.code, c.signal_number);
        ASSERT_NE(status, -1);
        EXPECT_EQ(exit_status_of(status), c.expected);
    }
    // A core dump changes nothing.
    EXPECT_EQ(exit_status_of(W_EXITCODE(0, SIGSEGV) | WCOREFLAG), 139);
}

} // namespace
