// A GTK 3 program packed with --program: GTK, gdk-pixbuf, GIO and
// fontconfig find their plugins and data through absolute paths compiled
// into them (the SVG loader and its cache, the icon theme, the MIME
// database, the fonts and their configuration). The bundle must draw the
// same picture as the machine's own program wherever it runs: here with
// the machine's LD_LIBRARY_PATH and GTK's own variables naming the
// machine's directories, in an empty root and in a Debian 11 root; cached
// (a bundle's default) and per run. And here it must open nothing of the
// machine to do so: what it draws with is its own.
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/packed_fixtures.hpp"
#include "support/places.hpp"
#include "support/process.hpp"
#include "support/roots.hpp"
#include "support/virtual_display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;
using namespace std::chrono_literals;

constexpr const char* GTK_RUNTIME = "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0";
constexpr const char* STRACE = "/usr/bin/strace";
// Room for the window, which sits at the origin: no window manager runs.
constexpr int SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480;

// What every run of the window gets, and nothing else from the test's own
// environment: no locale (C), no session bus and so no accessibility bridge
// (which would otherwise start dbus-launch to find one), a home of its own.
std::map<std::string, std::string> window_environment(const VirtualDisplay& display, const fs::path& home,
                                                      const fs::path& cache, const fs::path& temporary)
{
    return {{"PATH", "/usr/bin:/bin"},
            {"DISPLAY", display.name()},
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", temporary.string()},
            {"XDG_CACHE_HOME", cache.string()},
            {"TMPDIR", temporary.string()},
            {"NO_AT_BRIDGE", "1"}};
}

// A desktop session of this machine: the loader's path and the variables
// through which GTK, gdk-pixbuf, GIO, fontconfig and GLib look for plugins,
// caches and data, all naming the machine's own. None may reach the bundle.
const std::map<std::string, std::string> MACHINE_SESSION = {
    {"LD_LIBRARY_PATH", MACHINE_LIBRARIES},
    {"GDK_PIXBUF_MODULE_FILE", "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
    {"GIO_MODULE_DIR", "/usr/lib/x86_64-linux-gnu/gio/modules"},
    {"GTK_PATH", "/usr/lib/x86_64-linux-gnu/gtk-3.0"},
    {"GTK_EXE_PREFIX", "/usr"},
    {"GTK_DATA_PREFIX", "/usr"},
    {"GTK_IM_MODULE_FILE", "/usr/lib/x86_64-linux-gnu/gtk-3.0/3.0.0/immodules.cache"},
    {"FONTCONFIG_FILE", "/etc/fonts/fonts.conf"},
    {"FONTCONFIG_PATH", "/etc/fonts"},
    {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
    {"XDG_CONFIG_DIRS", "/etc/xdg"},
};

// env -i with exactly these variables, then argv.
Launch with_environment(const std::map<std::string, std::string>& variables, const std::vector<std::string>& argv)
{
    std::vector<std::string> full{"/usr/bin/env", "-i"};
    for (const auto& [name, value] : variables)
        full.push_back(name + "=" + value);
    full.insert(full.end(), argv.begin(), argv.end());
    return command(full);
}

// Whether two pictures have the same pixels; the comparison's one line
// says how they differ otherwise. Exactly the same: both sides run the same
// libraries byte for byte on an X server of the same size and depth, with
// no animation, no blinking cursor and no timer, so nothing may differ
// (a picture drawn with another font, hinting or icon differs in hundreds
// of pixels, and the comparison names where).
testing::AssertionResult same_pixels(const fs::path& expected, const fs::path& actual)
{
    RunResult r = run({ZIRVEN_PYTHON, ZIRVEN_PNG_COMPARE, expected.string(), actual.string()});
    if (r.status == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual.filename().string() << ": " << r.out << r.err;
}

// --- What the bundle opens of the machine -----------------------------------

// The machine's directories whose files a bundle brings its own copies of.
const char* const MACHINE_TREES[] = {"/usr", "/lib", "/lib64", "/etc", "/var", "/bin", "/sbin", "/opt"};

// What a bundled program may still read there: facts of the machine that it
// runs on rather than of the one it was packed on, read by any program
// alike. The time zone (GLib's log lines carry the local time), the user
// database, whether SELinux is on (libselinux, which GIO loads through
// libmount, asks when it starts), and the user's language: glibc's locale
// aliases and locales, GLib's charset aliases, which stay the machine's for
// every bundle.
const char* const MACHINE_FACTS[] = {"/etc/localtime",
                                     "/usr/share/zoneinfo",
                                     "/etc/passwd",
                                     "/etc/group",
                                     "/etc/nsswitch.conf",
                                     "/etc/selinux/config",
                                     "/usr/share/locale/locale.alias",
                                     "/usr/lib/locale",
                                     "/usr/lib/x86_64-linux-gnu/charset.alias"};

bool under(const std::string& path, const std::string& directory)
{
    return path == directory || path.rfind(directory + "/", 0) == 0;
}

// Each file system call of an strace -f log that names an absolute path, as
// "call path", in order.
std::vector<std::string> traced_paths(const std::string& trace)
{
    // The process id that strace -f puts first (padded), the call, and its
    // first argument that is a string: after a directory descriptor
    // (AT_FDCWD or a number) or first.
    static const std::regex call(R"re(^\d*\s*([a-z0-9_]+)\((?:[A-Z_]+, |\d+, )?"(/[^"]*)")re");
    std::vector<std::string> paths;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call))
            paths.push_back(std::string(m[1]) + " " + std::string(m[2]));
    }
    return paths;
}

// The calls that named a path of the machine's trees (opened, mapped
// through an open, executed, looked at or probed, found or not: a probe that
// finds nothing here may find something on another machine), beyond the
// machine facts above.
std::set<std::string> machine_paths_touched(const std::vector<std::string>& calls)
{
    std::set<std::string> touched;
    for (const std::string& traced : calls) {
        const std::string path = traced.substr(traced.find(' ') + 1);
        bool machine = false;
        for (const char* tree : MACHINE_TREES)
            machine = machine || under(path, tree);
        for (const char* fact : MACHINE_FACTS)
            machine = machine && !under(path, fact);
        if (machine)
            touched.insert(traced);
    }
    return touched;
}

// --- The places ---------------------------------------------------------------

struct Mode {
    const char* label;
    std::vector<std::string> pack_options;
    int runs; // the cached mode runs twice: unpacking, then the copy in place
};

const Mode MODES[] = {
    {"Cached", {}, 2},
    {"PerRun", {"--per-run"}, 1},
};

class GtkWindow : public testing::Test {
protected:
    // The window built against the machine's GTK, its reference picture
    // taken on a server of its own, and the window packed in each mode:
    // each made once per run of the suite for every test process
    // (support/packed_fixtures.hpp).
    static void SetUpTestSuite()
    {
        if (access(GTK_RUNTIME, R_OK) != 0) {
            skipped_ = std::string(GTK_RUNTIME) + " is not installed (make test installs libgtk-3-0)";
            return;
        }
        struct stat source {};
        stat(ZIRVEN_GTK_WINDOW_SOURCE, &source);
        std::string failure;
        const std::optional<fs::path> window = made_once(
            fixture_name("gtk_window", std::string(ZIRVEN_GTK_WINDOW_SOURCE) + std::to_string(source.st_mtim.tv_sec) +
                                           "." + std::to_string(source.st_mtim.tv_nsec)),
            [](const fs::path& output) {
                return build_elf_from(ZIRVEN_GTK_WINDOW_SOURCE, output, ElfKind::program,
                                      {"-l:libgtk-3.so.0", "-l:libgdk-3.so.0", "-l:libgobject-2.0.so.0",
                                       "-l:libglib-2.0.so.0", "-l:libgdk_pixbuf-2.0.so.0"});
            },
            &failure);
        if (!window) {
            setup_failure_ = failure;
            return;
        }
        window_ = *window;
        const std::optional<fs::path> reference = made_once(
            fixture_name("gtk_window-reference", window_.string()),
            [](const fs::path& picture) {
                const ScratchDir place;
                return photograph_machine_window(picture, place);
            },
            &failure);
        if (!reference) {
            setup_failure_ = "the machine's own window: " + failure;
            return;
        }
        reference_ = *reference;
    }

    void SetUp() override
    {
        if (skipped_)
            GTEST_SKIP() << *skipped_;
        ASSERT_FALSE(setup_failure_) << *setup_failure_;
    }

    // The machine's own window on a fresh server of its own, saved to
    // picture, run with its home and temporary files in place; why not, or
    // nothing.
    static std::optional<std::string> photograph_machine_window(const fs::path& picture, const fs::path& place)
    {
        VirtualDisplay display(SCREEN_WIDTH, SCREEN_HEIGHT);
        if (display.unavailable())
            return *display.unavailable();
        fs::create_directories(place / "home");
        fs::create_directories(place / "tmp");
        fs::permissions(place / "tmp", fs::perms::owner_all, fs::perm_options::replace);
        RunResult r = run(with_environment(window_environment(display, place / "home", place / "cache", place / "tmp"),
                                           {window_.string(), picture.string()}),
                          LAUNCH_DEADLINE);
        if (r.status != 0 || !fs::exists(picture))
            return "status " + std::to_string(r.status) + ": " + r.err.substr(0, 600);
        return std::nullopt;
    }

    // The window packed in mode, once for every place.
    static fs::path packed(const Mode& mode)
    {
        std::vector<std::string> arguments{"pack", "--program", window_.string(), "--level", "1", "-q"};
        arguments.insert(arguments.end(), mode.pack_options.begin(), mode.pack_options.end());
        std::string error;
        const std::optional<fs::path> output = packed_once(arguments, &error);
        EXPECT_TRUE(output.has_value()) << error;
        return output.value_or(fs::path());
    }

    static fs::path window_;
    static fs::path reference_;
    static std::optional<std::string> skipped_;
    static std::optional<std::string> setup_failure_;
    ScratchDir place_;
};

fs::path GtkWindow::window_;
fs::path GtkWindow::reference_;
std::optional<std::string> GtkWindow::skipped_;
std::optional<std::string> GtkWindow::setup_failure_;

// The reference is only worth comparing with when the machine's own window
// draws the same picture every time, on every fresh server.
TEST_F(GtkWindow, TheMachinesOwnPictureIsTheSameEveryRun)
{
    const fs::path again = place_ / "again.png";
    std::optional<std::string> why = photograph_machine_window(again, place_ / "again");
    ASSERT_FALSE(why) << *why;
    EXPECT_TRUE(same_pixels(reference_, again));
}

class BundledGtkWindow : public GtkWindow, public testing::WithParamInterface<std::tuple<Mode, Place>> {};

TEST_P(BundledGtkWindow, DrawsTheMachinesPictureWithItsOwnFiles)
{
    const auto& [mode, place] = GetParam();
    if (std::optional<std::string> why = place_unavailable(place, place_, ZIRVEN_OLD_ROOT))
        GTEST_SKIP() << *why;
    if (place == Place::machine_with_library_path) {
        ASSERT_EQ(access(STRACE, X_OK), 0) << STRACE << " is not installed (make test installs strace)";
    }
    const fs::path program = packed(mode);
    ASSERT_TRUE(fs::exists(program));
    VirtualDisplay display(SCREEN_WIDTH, SCREEN_HEIGHT);
    ASSERT_FALSE(display.unavailable()) << *display.unavailable();

    std::vector<fs::path> pictures;
    if (place == Place::machine_with_library_path) {
        fs::create_directories(place_ / "home");
        fs::create_directories(place_ / "tmp");
        fs::permissions(place_ / "tmp", fs::perms::owner_all, fs::perm_options::replace);
        std::map<std::string, std::string> variables =
            window_environment(display, place_ / "home", place_ / "cache", place_ / "tmp");
        variables.insert(MACHINE_SESSION.begin(), MACHINE_SESSION.end());
        variables[TRACED_SANITIZER_VARIABLE] = TRACED_SANITIZER_OPTIONS;
        for (int i = 1; i <= mode.runs; ++i) {
            const fs::path picture = place_ / ("window.png." + std::to_string(i));
            const fs::path trace = place_ / ("trace." + std::to_string(i));
            RunResult r = run(with_environment(variables, {STRACE, "-f", "-qq", "-s", "4096", "-e", "trace=%file",
                                                           "-o", trace.string(), program.string(), picture.string()}),
                              LAUNCH_DEADLINE * 2);
            ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err.substr(0, 2000);
            pictures.push_back(picture);
            // The log is read as it should be: it has the start of the packed file.
            std::vector<std::string> calls = traced_paths(read_file(trace));
            ASSERT_NE(std::find(calls.begin(), calls.end(), "execve " + program.string()), calls.end())
                << "no execve of " << program << " in " << trace;
            // From the start of the bundled window on: the sanitizer build's
            // launcher loads its C library and runtimes from the machine
            // before it.
            const auto started = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
                return call.rfind("execve " + (place_ / "tmp").string() + "/", 0) == 0 ||
                       call.rfind("execve " + (place_ / "cache").string() + "/", 0) == 0;
            });
            ASSERT_NE(started, calls.end()) << "no program of the bundle started in " << trace;
            calls.erase(calls.begin(), started);
            std::string touched;
            for (const std::string& call : machine_paths_touched(calls))
                touched += "\n  " + call;
            EXPECT_TRUE(touched.empty()) << "run " << i << " reached into the machine's files:" << touched;
        }
    } else {
        const fs::path root = place == Place::empty_root ? place_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
        fs::create_directories(root);
        std::map<std::string, std::string> variables = window_environment(display, "/root", "/tmp/cache", "/tmp");
        variables["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
        const Launch in_place = in_root(root, place == Place::empty_root, program, {}, mode.runs, {"/tmp/window.png"},
                                        place_ / "window.png");
        RunResult r = run(with_environment(variables, in_place.argv), LAUNCH_DEADLINE * 2);
        ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 2000);
        for (int i = 1; i <= mode.runs; ++i)
            pictures.push_back(place_ / ("window.png." + std::to_string(i)));
    }
    for (const fs::path& picture : pictures)
        EXPECT_TRUE(same_pixels(reference_, picture));
}

INSTANTIATE_TEST_SUITE_P(
    Places, BundledGtkWindow,
    testing::Combine(testing::ValuesIn(MODES),
                     testing::Values(Place::machine_with_library_path, Place::empty_root, Place::old_root)),
    [](const testing::TestParamInfo<std::tuple<Mode, Place>>& info) {
        return std::string(std::get<0>(info.param).label) + "_" + place_name(std::get<1>(info.param));
    });

} // namespace
} // namespace zirven_test
