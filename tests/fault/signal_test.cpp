// Termination signals at random moments, many launches at once, and a
// launcher killed outright. After every run that the launcher ends itself,
// no extraction directory remains and no process of it is left: the run's
// output pipes reach their end only once every process holding them, the
// application included, has ended, and the harness waits for that within
// its deadline.
#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/fault.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <poll.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zirven_test {
namespace {


constexpr int RUNS_PER_PHASE = 50;
constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr int CHILD_TERM_STATUS = 42;
constexpr int CHILD_OWN_STATUS = 7;

const std::regex OPEN_FAILURE("Error, failed to open '.*/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/[^']+' for writing\\.\n");
const std::string EXEC_FAILURE = "Error, couldn't launch child (exec): No such file or directory\n";

// Where a run's signals land. The moments are random; what must hold after
// each run is the same, and the outcomes that each phase allows are these:
//   extraction  the launcher alone, while it unpacks; the application exits
//               by itself. A signal before anything is unpacked is served
//               by a clean-up with nothing to remove, and the run goes on
//               (status 0); one during the unpacking removes the tree and
//               the next entry cannot be written (2, "failed to open"); one
//               during the last entry leaves no program to start (2, exec
//               failure); one before the handlers are in place ends the
//               launcher (128 + signal). Nothing remains in any of them.
//   child       the whole group, as a terminal sends it, once the
//               application runs: it exits with its own status (42).
//   clean_up    the launcher alone, right after the application said it is
//               ending by itself (status 7): during its wait, its clean-up
//               or its exit.
//   repeated    two to four signals to the whole group at random intervals
//               from the start, through extraction and the application's
//               run; an application that still runs afterwards gets one more.
enum class Phase { extraction, child, clean_up, repeated };

struct PhaseCase {
    const char* label;
    Phase phase;
};

// Test names show the case by its name.
using zirven_test::PrintTo;

std::string outcome(const RunResult& r)
{
    std::string err = r.err;
    if (std::regex_match(err, OPEN_FAILURE))
        err = "<failed to open>";
    else if (err == EXEC_FAILURE)
        err = "<exec failure>";
    return std::to_string(r.status) + " " + err;
}

class RandomSignals : public FaultTest, public ::testing::WithParamInterface<PhaseCase> {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        // Many entries and some megabytes, so that the unpacking and the
        // removal take long enough to be hit.
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 200; ++i)
            files.emplace_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
        files.emplace_back("big.bin", noise(3 << 20));
        packed_ = pack(probe_app(files));
        // How long one whole run takes here: the range of the random delays.
        RunResult baseline = run(launch_of(packed_, "exit:0", tmp_), LAUNCH_DEADLINE);
        ASSERT_EQ(baseline.status, 0) << baseline.err;
        span_us_ = std::clamp(static_cast<long>(baseline.seconds * 1e6), 2000L, 500000L);
    }

    std::chrono::microseconds random_delay(long limit_us)
    {
        return std::chrono::microseconds(std::uniform_int_distribution<long>(0, limit_us)(random_));
    }
    int random_signal() { return TERMINATION_SIGNALS[std::uniform_int_distribution<int>(0, 2)(random_)]; }

    fs::path packed_;
    long span_us_ = 0;
    unsigned seed_ = std::random_device{}();
    std::mt19937 random_{seed_};
};

TEST_P(RandomSignals, LeaveNoDirectoryAndNoProcess)
{
    const Phase phase = GetParam().phase;
    SCOPED_TRACE("random seed " + std::to_string(seed_));
    std::map<std::string, int> outcomes;
    for (int run = 0; run < RUNS_PER_PHASE; ++run) {
        std::vector<int> sent;
        RunResult r;
        switch (phase) {
        case Phase::extraction: {
            Process launcher(launch_of(packed_, "exit:0", tmp_));
            std::this_thread::sleep_for(random_delay(span_us_));
            sent.push_back(random_signal());
            kill(launcher.pid(), sent.back());
            r = launcher.finish(LAUNCH_DEADLINE);
            break;
        }
        case Phase::child: {
            Process launcher(launch_of(packed_, "term-exit:42,ready,pause", tmp_));
            ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
            std::this_thread::sleep_for(random_delay(2000));
            sent.push_back(random_signal());
            kill(-launcher.pid(), sent.back());
            r = launcher.finish(LAUNCH_DEADLINE);
            break;
        }
        case Phase::clean_up: {
            Process launcher(launch_of(packed_, "ready,exit:7", tmp_));
            ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
            std::this_thread::sleep_for(random_delay(span_us_ / 2));
            sent.push_back(random_signal());
            kill(launcher.pid(), sent.back());
            r = launcher.finish(LAUNCH_DEADLINE);
            break;
        }
        case Phase::repeated: {
            Process launcher(launch_of(packed_, "term-exit:42,ready,pause", tmp_));
            int count = std::uniform_int_distribution<int>(2, 4)(random_);
            for (int k = 0; k < count; ++k) {
                std::this_thread::sleep_for(random_delay(span_us_ / 2));
                sent.push_back(random_signal());
                kill(-launcher.pid(), sent.back());
            }
            // True once the application said it runs, false when everything ended.
            if (launcher.wait_ready(LAUNCH_DEADLINE))
                kill(-launcher.pid(), SIGTERM);
            r = launcher.finish(LAUNCH_DEADLINE);
            break;
        }
        }
        std::ostringstream what;
        what << "run " << run << ", signals";
        for (int sig : sent)
            what << " " << sig;
        what << ": status " << r.status << ", stderr: " << r.err;
        ASSERT_FALSE(r.timed_out) << "a process of the launch outlived the deadline; " << what.str();
        ASSERT_EQ(list_dir(tmp_), std::vector<std::string>{}) << what.str();

        const std::string got = outcome(r);
        std::set<std::string> allowed;
        switch (phase) {
        case Phase::extraction:
            allowed = {"0 ", "2 <failed to open>", "2 <exec failure>", std::to_string(128 + sent[0]) + " "};
            break;
        case Phase::child:
            allowed = {"42 "};
            break;
        case Phase::clean_up:
            allowed = {"7 "};
            break;
        case Phase::repeated:
            allowed = {"2 <failed to open>", "2 <exec failure>", "42 "};
            // The launcher before its handlers, or the application before its own.
            for (int sig : sent)
                allowed.insert(std::to_string(128 + sig) + " ");
            break;
        }
        EXPECT_TRUE(allowed.count(got)) << what.str();
        ++outcomes[got];
    }
    std::ostringstream summary;
    for (const auto& [what, count] : outcomes)
        summary << "[" << what << "] x" << count << "  ";
    RecordProperty("outcomes", summary.str());
    std::cout << GetParam().label << " outcomes (status, stderr): " << summary.str() << "\n";
}

const PhaseCase PHASES[] = {
    {"DuringExtraction", Phase::extraction},
    {"DuringTheChildsRun", Phase::child},
    {"DuringTheCleanUp", Phase::clean_up},
    {"Repeated", Phase::repeated},
};

INSTANTIATE_TEST_SUITE_P(Phases, RandomSignals, ::testing::ValuesIn(PHASES),
                         CaseLabel());

// 50 launches of one file at once, all running together: 50 distinct
// directories, all removed, all statuses 0.
TEST_F(FaultTest, FiftyLaunchesAtOnceUseDistinctDirectoriesAndLeaveNone)
{
    constexpr int LAUNCHES = 50;
    fs::path packed = pack(probe_app({{"data.txt", "data\n"}}));
    std::vector<std::unique_ptr<Process>> launchers;
    for (int i = 0; i < LAUNCHES; ++i)
        launchers.push_back(std::make_unique<Process>(launch_of(packed, "self,term-exit:0,ready,pause", tmp_)));
    for (auto& launcher : launchers)
        ASSERT_TRUE(launcher->wait_ready(LAUNCH_DEADLINE));
    // Every one of them is running its application now, each from its own directory.
    EXPECT_EQ(list_dir(tmp_).size(), static_cast<size_t>(LAUNCHES));
    for (auto& launcher : launchers)
        kill(-launcher->pid(), SIGTERM);
    std::set<std::string> programs;
    for (auto& launcher : launchers) {
        RunResult r = launcher->finish(LAUNCH_DEADLINE);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("exe=(.*)\n"))) << r.out;
        programs.insert(m[1]);
    }
    EXPECT_EQ(programs.size(), static_cast<size_t>(LAUNCHES));
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
}

// The clean-up for what a launcher ended by SIGKILL leaves (docs/BEHAVIOUR.md, known limits):
// for each extraction directory whose launcher no longer runs, end what
// still runs from it, then remove it.
constexpr const char* REMOVE_STALE = R"sh(
for dir in "${TMPDIR:-/tmp}"/onefile_*; do
    [ -d "$dir" ] || continue
    pid=${dir##*/onefile_}; pid=${pid%%_*}
    [ -e "/proc/$pid" ] && continue
    for exe in /proc/[0-9]*/exe; do
        case $(readlink "$exe" 2>/dev/null) in "$dir"/*) kill -KILL "$(basename "$(dirname "$exe")")" ;; esac
    done
    rm -rf -- "$dir"
done
)sh";

pid_t process_running_from(const fs::path& dir)
{
    std::error_code listing;
    for (auto it = fs::directory_iterator("/proc", listing); !listing && it != fs::directory_iterator();
         it.increment(listing)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        fs::path exe = fs::read_symlink(it->path() / "exe", error);
        if (!error && exe.string().rfind(dir.string() + "/", 0) == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// SIGKILL cannot be caught: the launcher ends at once and cleans nothing.
// Left: its extraction directory and its application, which goes on
// running, orphaned. The command above removes both.
TEST_F(FaultTest, SigkillOfTheLauncherLeavesItsDirectoryAndItsChild)
{
    fs::path packed = pack(probe_app({{"data.txt", "data\n"}}));
    Process launcher(launch_of(packed, "ready,pause", tmp_));
    ASSERT_TRUE(launcher.wait_ready(LAUNCH_DEADLINE));
    ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(launcher.pid(), &status, 0), launcher.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    std::vector<std::string> left = list_dir(tmp_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], std::regex("onefile_" + std::to_string(launcher.pid()) + "_[0-9]{6}_[A-Za-z0-9_-]{11}")));
    fs::path dir = tmp_ / left[0];
    EXPECT_TRUE(fs::exists(dir / "probe"));
    EXPECT_TRUE(fs::exists(dir / "data.txt"));
    pid_t orphan = process_running_from(dir);
    ASSERT_NE(orphan, 0) << "the application should still run from " << dir;
    int orphan_fd = open_pidfd(orphan);
    ASSERT_GE(orphan_fd, 0) << strerror(errno);

    Launch clean = command({"/bin/sh", "-c", REMOVE_STALE});
    clean.env["TMPDIR"] = tmp_.string();
    RunResult r = run(clean, LAUNCH_DEADLINE);
    EXPECT_EQ(r.status, 0) << r.err;
    pollfd ended{orphan_fd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(LAUNCH_DEADLINE).count())), 1)
        << "the orphaned application still runs";
    close(orphan_fd);
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
}

} // namespace
} // namespace zirven_test
