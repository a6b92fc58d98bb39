// The clean-up: stopping the child, removing the extraction tree, and the
// hand-over of termination signals to the main flow.
#include "cleanup.h"
#include "directories.h"
#include "state.h"
#include "support/launcher_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zirven_test::exists_no_follow;
using zirven_test::write_file;

void make_dir(const std::string& path, mode_t mode = 0755)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void make_link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

class RemoveTree : public testing::Test {
protected:
    std::string at(const std::string& name) const { return base_ / name; }
    zirven_test::TempDir base_;
};

TEST_F(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks)
{
    make_dir(at("outside"));
    write_file(at("outside/keep"), "kept");
    make_dir(at("T"));
    make_dir(at("T/a"));
    make_dir(at("T/a/b"));
    make_dir(at("T/a/b/empty"));
    write_file(at("T/a/b/file"), "x");
    write_file(at("T/..."), "dots");
    write_file(at("T/.hidden"), "hidden");
    make_dir(at("T/.hidden-dir"));
    make_link(at("outside"), at("T/to-outside"));
    make_link("../../outside", at("T/a/relative-to-outside"));
    make_link("nowhere", at("T/dangling"));
    ASSERT_EQ(mkfifo(at("T/a/fifo").c_str(), 0600), 0);

    EXPECT_EQ(remove_directory_tree(at("T").c_str()), 0);
    EXPECT_FALSE(exists_no_follow(at("T")));
    EXPECT_EQ(zirven_test::read_file(at("outside/keep")), "kept");
}

TEST_F(RemoveTree, EmptyDirectoryIsRemoved)
{
    make_dir(at("T"));
    EXPECT_EQ(remove_directory_tree(at("T").c_str()), 0);
    EXPECT_FALSE(exists_no_follow(at("T")));
}

TEST_F(RemoveTree, WhatIsNoDirectoryIsLeftAlone)
{
    make_dir(at("real"));
    write_file(at("real/keep"), "");
    make_link(at("real"), at("link-to-dir"));
    write_file(at("file"), "");
    for (const char* name : {"missing", "link-to-dir", "file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(remove_directory_tree(at(name).c_str()), -1);
    }
    EXPECT_TRUE(exists_no_follow(at("real/keep")));
    EXPECT_TRUE(exists_no_follow(at("link-to-dir")));
    EXPECT_TRUE(exists_no_follow(at("file")));
}

TEST_F(RemoveTree, EntryThatCannotBeRemovedStopsTheWalk)
{
    // Permission bits bind only a user without privileges: when running as
    // root, the walk runs in a child that becomes nobody, over a tree it owns.
    const uid_t nobody = 65534;
    make_dir(at("T"));
    make_dir(at("T/locked"));
    write_file(at("T/locked/file"), "");
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
        for (const char* name : {"T", "T/locked", "T/locked/file"})
            ASSERT_EQ(lchown(at(name).c_str(), nobody, nobody), 0) << name;
    }
    ASSERT_EQ(chmod(at("T/locked").c_str(), 0555), 0);

    int result;
    if (as_root) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(10);
            // Still able to write there: the permission bits are not enforced.
            int probe = open(at("T/locked/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (probe >= 0)
                _exit(11);
            _exit(remove_directory_tree(at("T").c_str()) == -1 ? 0 : 1);
        }
        std::optional<int> status = zirven_test::wait_for_exit(pid);
        ASSERT_TRUE(status && WIFEXITED(*status));
        if (WEXITSTATUS(*status) == 10 || WEXITSTATUS(*status) == 11)
            GTEST_SKIP() << "cannot run as an unprivileged user here (setuid to 65534 failed or "
                            "permission bits are not enforced)";
        result = WEXITSTATUS(*status) == 0 ? -1 : 0;
    } else {
        result = remove_directory_tree(at("T").c_str());
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(exists_no_follow(at("T/locked/file")));
    EXPECT_TRUE(exists_no_follow(at("T/locked")));
    EXPECT_TRUE(exists_no_follow(at("T")));
}

class CleanUp : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        dir_ = base_ / "E";
        make_dir(dir_, 0700);
        write_file(dir_ + "/program", "x");
        strcpy(launcher_state.extraction_dir, dir_.c_str());
    }
    void TearDown() override
    {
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
        close(ready[1]);
        pollfd said{ready[0], POLLIN, 0};
        EXPECT_EQ(poll(&said, 1, 20000), 1) << "the child did not get ready";
        close(ready[0]);
        return child_;
    }

    // Waits, with a deadline, until the child has ended, without reaping it.
    void wait_until_ended(pid_t pid)
    {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(fd, 0);
        pollfd ended{fd, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 20000), 1) << "the child did not end";
        close(fd);
    }

    zirven_test::TempDir base_;
    std::string dir_;
    pid_t child_ = 0;
};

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
    pid_t pid = start_child([](int ready) {
        close(ready);
        _exit(7);
    });
    ASSERT_GT(pid, 0);
    wait_until_ended(pid);
    launcher_state.child_pid = pid;
    launcher_state.cleanup_enabled = true;
    stop_child_and_clean_up();
    EXPECT_TRUE(launcher_state.child_reaped);
    EXPECT_TRUE(launcher_state.child_status_known);
    EXPECT_TRUE(WIFEXITED(launcher_state.child_status));
    EXPECT_EQ(WEXITSTATUS(launcher_state.child_status), 7);
    EXPECT_FALSE(exists_no_follow(dir_));
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    child_ = 0;
}

TEST_F(CleanUp, ChildMarkedReapedIsLeftAlone)
{
    pid_t pid = start_child([](int ready) {
        close(ready);
        _exit(7);
    });
    ASSERT_GT(pid, 0);
    wait_until_ended(pid);
    launcher_state.child_pid = pid;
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
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        close(ready);
        for (;;)
            pause();
    });
    ASSERT_GT(pid, 0);
    launcher_state.child_pid = pid;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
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
    // Each case runs in a process of its own, whose handlers may change. The
    // alarm is the deadline: a wait that misses the signal never returns.
    EXPECT_EXIT(
        {
            alarm(20);
            install_termination_handling();
            raise(SIGTERM); // before the wait
            _exit(wait_for_child_or_signal(-1, -1) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            alarm(20);
            install_termination_handling();
            if (fork() == 0) { // at a time of its own
                kill(getppid(), SIGTERM);
                _exit(0);
            }
            _exit(wait_for_child_or_signal(-1, -1) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(TerminationSignals, WaitReturnsWhenTheChildEnds)
{
    install_termination_handling();
    pid_t pid = start_child([](int ready) { close(ready); });
    ASSERT_GT(pid, 0);
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(wait_for_child_or_signal(fd, 20000));
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 1) << "returned before the child ended";
    close(fd);
}

} // namespace
