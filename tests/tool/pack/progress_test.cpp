// What packing prints on standard error: progress only on a terminal, one
// closing summary unless --quiet, nothing at all with it.
#include "support/tool_fixtures.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zirven_test {
namespace {

// The command serves as the first argument to the tool and as the start of the test's name, so it
// may hold only characters that a googletest name allows.
struct OutputCase {
    const char* command;
    bool quiet;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter in
// messages, as in "blob --quiet".
void PrintTo(const OutputCase& c, std::ostream* out)
{
    *out << c.command << (c.quiet ? " --quiet" : "");
}

class NotATerminal : public testing::TestWithParam<OutputCase> {};

TEST_P(NotATerminal, ShowsNoProgressAndOneSummaryUnlessQuiet)
{
    const OutputCase& c = GetParam();
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    fs::path output = scratch / "output";
    std::vector<std::string> arguments{c.command, app.string(), "--main", SAMPLE_MAIN, "-o", output.string()};
    if (c.quiet)
        arguments.push_back("--quiet");
    RunResult result = run_zirven(arguments, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // With --quiet an empty standard error is the whole expectation, so the checks of the
    // summary's form are left out.
    if (c.quiet) {
        EXPECT_EQ(result.err, "");
        return;
    }
    // The byte count follows the sample stream, but the 6 is written out here and in the terminal
    // tests, so a change to the sample application's entries has to reach all of them.
    const std::string expected_start = "zirven: 6 entries, " + std::to_string(sample_stream().size()) + " B in, ";
    // rfind from position 0 can match only at index 0, which makes this a test of how the text
    // begins.
    EXPECT_EQ(result.err.rfind(expected_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no progress on a file";
    // One newline in all, together with the check below that the text ends in one, means that the
    // summary is a single line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.err.ends_with("% of input: " + output.string() + "\n")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, NotATerminal,
                         testing::Values(OutputCase{"pack", false}, OutputCase{"pack", true}, OutputCase{"blob", false},
                                         OutputCase{"blob", true}),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                             // Test names may hold only letters, digits and underscores, so this
                             // gives "pack_quiet" where PrintTo gives "pack --quiet".
                             return std::string(info.param.command) + (info.param.quiet ? "_quiet" : "");
                         });

// Runs zirven with all three standard streams on a new pseudo-terminal of
// the kind term names (nullptr: TERM unset) and returns what it wrote there.
std::string run_on_terminal(const std::vector<std::string>& arguments, const fs::path& tmpdir, int& status,
                            const char* term = "xterm")
{
    std::vector<std::string> argv{ZIRVEN_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers refer into the strings of argv, so argv has to be complete before this loop:
    // growing it afterwards could move the strings and leave the pointers dangling.
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const std::string tmpdir_setting = tmpdir.string();

    int master = -1;
    // The child gets the terminal's other side as its standard input, output and error, while the
    // parent keeps master, from which it reads all three as one stream.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        setenv("TMPDIR", tmpdir_setting.c_str(), 1);
        if (term != nullptr)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        // execv returns only when it fails. _exit then ends the child without running the test
        // program's exit handlers or flushing its copied buffers, and the caller sees status 127.
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    std::string text;
    // The deadline is set once for the whole run, so a program that keeps writing cannot push it
    // back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "zirven on a terminal still running after 120 s; killed";
            kill(pid, SIGKILL);
            break;
        }
        pollfd ready{master, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        // A result of 0 is a timeout: going round again leads to the deadline check above, which
        // reports it and kills the child.
        if (polled <= 0)
            continue;
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // EIO: every descriptor of the terminal's other side is closed.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // The master stays open until the child has been collected, because closing it earlier would
    // hang up the terminal and could end the child with SIGHUP.
    close(master);
    // A death by signal becomes 128 plus its number, so the SIGKILL after the deadline, signal 9,
    // gives 137 and cannot pass for a success.
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return text;
}

TEST(OnATerminal, ProgressIsDrawnInPlaceThenErasedBeforeTheSummary)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    fs::path output = scratch / "launcher";
    int status = -1;
    std::string shown =
        run_on_terminal({"pack", app.string(), "--main", SAMPLE_MAIN, "-o", output.string()}, scratch.path(), status);
    ASSERT_EQ(status, 0) << shown;
    const std::size_t progress = shown.find("\rzirven: packing ");
    ASSERT_NE(progress, std::string::npos) << shown;
    EXPECT_NE(shown.find(" of " ), std::string::npos) << shown;
    // Taking the last erase and the first summary makes the comparison below strict: no erase
    // sequence may come after the summary has begun.
    const std::size_t erased = shown.rfind("\r\x1b[K");
    const std::size_t summary = shown.find("zirven: 6 entries, ");
    ASSERT_NE(erased, std::string::npos) << shown;
    ASSERT_NE(summary, std::string::npos) << shown;
    EXPECT_LT(progress, erased);
    EXPECT_LT(erased, summary);
    EXPECT_TRUE(fs::exists(output));
}

// A terminal without the erase sequence (TERM dumb or unset) gets plain
// text: the line is rewritten over spaces, never with an escape sequence.
TEST(OnATerminal, ADumbTerminalGetsNoEscapeSequence)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    // The cast gives both list elements the type const char*, without which the loop's list could
    // not be deduced. The second round packs to the same output path as the first.
    for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
        int status = -1;
        std::string shown = run_on_terminal({"pack", app.string(), "--main", SAMPLE_MAIN, "-o",
                                             (scratch / "launcher").string()},
                                            scratch.path(), status, term);
        ASSERT_EQ(status, 0) << shown;
        EXPECT_NE(shown.find("\rzirven: packing "), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << (term ? term : "unset") << ": " << shown;
        EXPECT_NE(shown.find("zirven: 6 entries, "), std::string::npos) << shown;
    }
}

TEST(OnATerminal, QuietShowsNothing)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    int status = -1;
    // Standard output and standard error both end up in shown, so the empty string rules out text
    // on either.
    std::string shown = run_on_terminal(
        {"blob", "--quiet", app.string(), "--main", SAMPLE_MAIN, "-o", (scratch / "blob").string()}, scratch.path(),
        status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(shown, "");
}

} // namespace
} // namespace zirven_test
