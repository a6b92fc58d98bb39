// What the tool makes on its way to an output: the output appears whole
// under its final name or not at all, and a staging directory goes with
// everything in it, on a normal return and on a terminating signal alike,
// never through a link out of it.
#include "zirven/system/error.hpp"
#include "zirven/system/pending_output.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using zirven::PendingDirectory;
using zirven::PendingOutput;
using zirven_test::file_mode;
using zirven_test::list_dir;
using zirven_test::read_file;
using zirven_test::ScratchDir;
using zirven_test::write_file;

// Sets the umask for a test and puts the old one back.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

// A tree to stage: nested directories and files, and a link to a directory
// outside it whose file must outlive the staging directory.
void fill_staging(const fs::path& staging, const fs::path& outside)
{
    write_file(staging / "lib/deep/er/libx.so", "x");
    write_file(staging / "bin/app", "app", 0755);
    fs::create_directory_symlink(outside, staging / "lib/deep/outside");
}

TEST(PendingOutput, CommitPutsTheWholeFileOverTheFinalNameWithTheUmasksMode)
{
    ScratchDir dir;
    const fs::path final_path = dir / "out";
    write_file(final_path, "old", 0600);
    const UmaskGuard mask(027);
    PendingOutput output(final_path);
    // Beside the final name, so that the rename stays on one file system.
    EXPECT_EQ(output.temp_path().parent_path(), dir.path());
    write_file(output.temp_path(), "new");
    EXPECT_EQ(read_file(final_path), "old") << "the final name changed before the commit";
    output.commit();
    EXPECT_EQ(read_file(final_path), "new");
    EXPECT_EQ(file_mode(final_path), 0750u);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out"}) << "a temporary stayed";
}

TEST(PendingOutput, WithoutACommitTheFinalNameKeepsWhatItHeldAndNothingStays)
{
    ScratchDir dir;
    const fs::path final_path = dir / "out";
    write_file(final_path, "old", 0600);
    {
        PendingOutput output(final_path);
        write_file(output.temp_path(), "half");
    }
    EXPECT_EQ(read_file(final_path), "old");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out"});
}

TEST(PendingOutput, ADirectoryIsRefusedInOneLineWithNothingMade)
{
    ScratchDir dir;
    fs::create_directory(dir / "taken");
    for (const fs::path& final_path : {dir / "taken", dir / "taken/"}) {
        try {
            PendingOutput output(final_path);
            ADD_FAILURE() << final_path << " was taken as an output";
        } catch (const zirven::Error& error) {
            EXPECT_THAT(error.what(), HasSubstr("it is a directory"));
        }
    }
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"taken"});
    EXPECT_TRUE(list_dir(dir / "taken").empty());
}

TEST(PendingDirectory, GoesWithEverythingInItButNothingThatALinkLeadsTo)
{
    ScratchDir dir;
    write_file(dir / "outside/keep", "keep");
    fs::path staging;
    {
        PendingDirectory pending((dir / "staging-XXXXXX").string());
        staging = pending.path();
        EXPECT_EQ(file_mode(staging), 0700u);
        fill_staging(staging, dir / "outside");
    }
    EXPECT_FALSE(zirven_test::exists_no_follow(staging));
    EXPECT_EQ(read_file(dir / "outside/keep"), "keep");
}

TEST(PendingDirectory, AnUnusablePatternIsAnErrorNamingIt)
{
    ScratchDir dir;
    const std::string pattern = (dir / "missing/staging-XXXXXX").string();
    try {
        PendingDirectory pending(pattern);
        ADD_FAILURE() << "made " << pending.path();
    } catch (const zirven::Error& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot make a staging directory"));
        EXPECT_THAT(error.what(), HasSubstr("missing/staging-"));
    }
}

// Waits for child to end, for at most limit: its wait status, or nothing
// when the deadline passed (the child is then killed and collected).
std::optional<int> wait_with_deadline(pid_t child, int limit_ms)
{
    const int pidfd = zirven_test::open_pidfd(child);
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        const int got = ::poll(&ready, 1, limit_ms);
        ::close(pidfd);
        if (got <= 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return std::nullopt;
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return std::nullopt;
    return status;
}

// A process of the tool that stages an output and a directory, then is
// ended by each of the signals that the tool cleans up on: it dies by that
// signal, as it would without the clean-up, and leaves neither behind, nor
// touches what a link in the directory leads to.
TEST(PendingDirectory, ATerminatingSignalRemovesWhatIsStagedAndStillEndsTheProcess)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        ScratchDir dir;
        write_file(dir / "outside/keep", "keep");
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                PendingOutput output(dir / "out");
                PendingDirectory pending((dir / "staging-XXXXXX").string());
                fill_staging(pending.path(), dir / "outside");
                const std::string line = output.temp_path().string() + "\n" + pending.path().string() + "\n";
                if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    ::_exit(3);
                ::raise(signal_number);
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(5);  // the signal did not end the process
        }
        ::close(ready[1]);
        std::string paths;
        char buffer[4096];
        for (ssize_t got; (got = ::read(ready[0], buffer, sizeof buffer)) > 0;)
            paths.append(buffer, static_cast<std::size_t>(got));
        ::close(ready[0]);
        const std::optional<int> status = wait_with_deadline(child, 30000);
        ASSERT_TRUE(status.has_value()) << "the process outlived its deadline";
        ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
        EXPECT_EQ(WTERMSIG(*status), signal_number);
        const std::size_t newline = paths.find('\n');
        ASSERT_NE(newline, std::string::npos) << "the process never said what it staged";
        EXPECT_FALSE(zirven_test::exists_no_follow(paths.substr(0, newline)));
        EXPECT_FALSE(zirven_test::exists_no_follow(paths.substr(newline + 1, paths.size() - newline - 2)));
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"outside"});
        EXPECT_EQ(read_file(dir / "outside/keep"), "keep");
    }
}

} // namespace
