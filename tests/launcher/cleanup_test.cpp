// The clean-up: stopping the child, removing the extraction tree, and the
// hand-over of termination signals to the main flow.
#include "cleanup.h"
#include "directories.h"
#include "state.h"
#include "support/launcher_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zirven_test::exists_no_follow;
using zirven_test::write_file;

// Each test gets a real directory holding one file and registers it in launcher_state as the
// extraction tree, with removal still off. Tests switch on cleanup_enabled and fill in the child
// fields themselves. child_ is the fixture's own record, apart from launcher_state, so a child
// left by a failed assertion is still killed and collected.
class CleanUp : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << strerror(errno);
        write_file(dir_ + "/program", "x");
        strcpy(launcher_state.extraction_dir, dir_.c_str());
    }
    void TearDown() override
    {
        // A test that has already collected its child sets child_ back to 0, because a reaped pid
        // may be reused and SIGKILL could then hit an unrelated process.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            zirven_test::wait_for_exit(child_);
        }
        zirven_test::reset_launcher_state();
    }

    // Starts a child that runs body; returns once the child said it is ready.
    template <typename Body>
    pid_t start_child(Body body)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            body(ready[1]);
            _exit(0);
        }
        // The parent has to drop its own write end first: the bodies here signal readiness by
        // closing theirs, and the hang-up that ends the poll comes only once no writer is left.
        // POLLHUP is reported without being asked for, so poll returns 1 although nothing was
        // written.
        close(ready[1]);
        pollfd said{ready[0], POLLIN, 0};
        EXPECT_EQ(poll(&said, 1, 20000), 1) << "the child did not get ready";
        close(ready[0]);
        return child_;
    }

    // A child that has ended with code 7, not yet reaped, as the launcher's child.
    pid_t ended_child()
    {
        pid_t pid = start_child([](int ready) {
            close(ready);
            _exit(7);
        });
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(zirven_test::wait_until_ended(pid)) << "the child did not end";
        launcher_state.child_pid = pid;
        return pid;
    }

    zirven_test::ScratchDir base_;
    // Initialised from base_, so it must stay declared after it. SetUp creates the directory
    // itself.
    const std::string dir_ = base_ / "E";
    pid_t child_ = 0;
};

// The extraction directory is set here, so it is the disabled removal, not an empty path, that
// keeps the tree.
TEST_F(CleanUp, DoesNothingWithoutChildOrRemoval)
{
    stop_child_and_clean_up();
    EXPECT_TRUE(exists_no_follow(dir_ + "/program"));
    EXPECT_FALSE(launcher_state.child_reaped);
}

TEST_F(CleanUp, RemovesTheExtractionTreeOnceEnabled)
{
    launcher_state.cleanup_enabled = true;
    stop_child_and_clean_up();
    EXPECT_FALSE(exists_no_follow(dir_));
    // Again, with nothing left to remove.
    stop_child_and_clean_up();
    EXPECT_FALSE(exists_no_follow(dir_));
}

TEST_F(CleanUp, ChildThatHasEndedIsReapedAndItsStatusKept)
{
    pid_t pid = ended_child();
    ASSERT_GT(pid, 0);
    launcher_state.cleanup_enabled = true;
    stop_child_and_clean_up();
    EXPECT_TRUE(launcher_state.child_reaped);
    EXPECT_TRUE(launcher_state.child_status_known);
    EXPECT_TRUE(WIFEXITED(launcher_state.child_status));
    EXPECT_EQ(WEXITSTATUS(launcher_state.child_status), 7);
    EXPECT_FALSE(exists_no_follow(dir_));
    // ECHILD from a second waitpid shows that the clean-up really collected the child and did not
    // merely set the flags.
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    child_ = 0;
}

TEST_F(CleanUp, ChildMarkedReapedIsLeftAlone)
{
    pid_t pid = ended_child();
    ASSERT_GT(pid, 0);
    // The flag contradicts the facts on purpose: the child is still a zombie, so a clean-up that
    // polled it anyway would take its status.
    launcher_state.child_reaped = true;
    stop_child_and_clean_up();
    // Neither polled nor signalled: its status is still there to collect.
    EXPECT_FALSE(launcher_state.child_status_known);
    std::optional<int> status = zirven_test::wait_for_exit(pid);
    child_ = 0;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
}

TEST_F(CleanUp, ChildThatIgnoresTerminationIsKilledAfterTheGracePeriod)
{
    pid_t pid = start_child([](int ready) {
        // Both signals are ignored before the pipe closes; otherwise a termination signal could
        // arrive early and end the child, and the SIGKILL step would go untested.
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        close(ready);
        for (;;)
            pause();
    });
    ASSERT_GT(pid, 0);
    launcher_state.child_pid = pid;
    int fd = zirven_test::open_pidfd(pid);
    ASSERT_GE(fd, 0);
    launcher_state.child_pidfd = fd;
    launcher_state.child_pidfd_open = true;
    launcher_state.cleanup_enabled = true;

    stop_child_and_clean_up();
    // SIGKILL went out; collecting the child is left to the launcher's wait.
    EXPECT_FALSE(launcher_state.child_reaped);
    EXPECT_FALSE(exists_no_follow(dir_));
    std::optional<int> status = zirven_test::wait_for_exit(pid);
    child_ = 0;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// Saves the dispositions of the three signals before a test installs handlers in the test process
// itself, and restores them so that later tests do not inherit them.
class TerminationSignals : public CleanUp {
protected:
    void SetUp() override
    {
        CleanUp::SetUp();
        for (int i = 0; i < 3; ++i)
            sigaction(signals_[i], nullptr, &saved_[i]);
    }
    void TearDown() override
    {
        for (int i = 0; i < 3; ++i)
            sigaction(signals_[i], &saved_[i], nullptr);
        CleanUp::TearDown();
    }

    const int signals_[3] = {SIGINT, SIGQUIT, SIGTERM};
    struct sigaction saved_[3] {};
};

TEST_F(TerminationSignals, HandlerRecordsTheSignalAndTheMainFlowServesIt)
{
    install_termination_handling();
    launcher_state.cleanup_enabled = true;
    for (int signal_number : signals_) {
        SCOPED_TRACE(signal_number);
        // A marker value: raise returns only after the handler has run, so EDOM still standing
        // shows that the handler preserves errno for the code it interrupts.
        errno = EDOM;
        raise(signal_number);
        EXPECT_EQ(errno, EDOM);
        EXPECT_NE(launcher_state.pending_signal, 0);
        run_pending_clean_up();
        EXPECT_EQ(launcher_state.pending_signal, 0);
    }
    EXPECT_FALSE(exists_no_follow(dir_));
}

TEST(TerminationSignalWait, WithoutTimeoutReturnsForASignalWhenEverItCame)
{
    const struct {
        const char* label;
        void (*send)();
    } cases[] = {
        {"before the wait", [] { raise(SIGTERM); }},
        {"at a time of its own",
         [] {
             if (fork() == 0) {
                 kill(getppid(), SIGTERM);
                 _exit(0);
             }
         }},
    };
    // Each case runs in a process of its own, whose handlers may change. The
    // alarm is the deadline: a wait that misses the signal never returns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With neither a child descriptor nor a timeout, only the signal can end the wait, and a
        // true result becomes exit status 0.
        EXPECT_EXIT(
            {
                alarm(20);
                install_termination_handling();
                c.send();
                _exit(wait_for_child_or_signal(-1, -1) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(TerminationSignals, WaitReturnsWhenTheChildEnds)
{
    install_termination_handling();
    pid_t pid = start_child([](int ready) { close(ready); });
    ASSERT_GT(pid, 0);
    // The child may have ended by now, but it stays unreaped until TearDown, so its pid still
    // names it.
    int fd = zirven_test::open_pidfd(pid);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(wait_for_child_or_signal(fd, 20000));
    // A pidfd turns readable when its process ends. Polling it with no timeout tells a wait that
    // ended with the child from one that returned false too early.
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 1) << "returned before the child ended";
    close(fd);
}

} // namespace
