// The Python recipe of examples/python: the machine's CPython packed with its
// standard library beside it. Started through the recipe's start script it
// takes sys.prefix and its modules from the extraction directory; started
// directly, argv[0] is the packed file and it falls back to the machine's /usr.
#include "support/probe_test.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zirven_test {
namespace {

const fs::path PYTHON = "/usr/bin/python3.11";
const fs::path STDLIB = "/usr/lib/python3.11";

// Where the interpreter says it lives, and what arrived as its arguments;
// then the sys.path entries outside sys.prefix (the user's site-packages
// would be one).
const std::string WHERE = "import sys, os, json\n"
                          "print(json.dumps([sys.prefix, os.__file__, sys.argv[1:]]))\n"
                          "print(json.dumps([p for p in sys.path if p and not p.startswith(sys.prefix + '/')]))\n";

class PythonRecipe : public ProbeTest {
protected:
    void SetUp() override
    {
        if (!fs::is_regular_file(PYTHON) || !fs::is_regular_file(STDLIB / "os.py"))
            GTEST_SKIP() << "needs the machine's " << PYTHON << " and its standard library in " << STDLIB;
    }

    // app/bin/python3.11, app/lib/python3.11 without what no program here
    // imports (tests, byte code, build configuration, tools), and the start
    // script as app/start.sh. Links are copied as links.
    fs::path python_app()
    {
        const fs::path app = root_ / "app";
        fs::create_directories(app / "bin");
        fs::copy_file(PYTHON, app / "bin/python3.11");
        fs::copy_file(ZIRVEN_PYTHON_START_SCRIPT, app / "start.sh");

        static const std::set<std::string> skipped{"test",       "tests",      "__pycache__", "idlelib",
                                                   "tkinter",    "ensurepip",  "lib2to3",     "pydoc_data",
                                                   "turtledemo", "config-3.11-x86_64-linux-gnu"};
        const fs::path lib = app / "lib/python3.11";
        fs::create_directories(lib);
        for (auto it = fs::recursive_directory_iterator(STDLIB); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path to = lib / it->path().lexically_relative(STDLIB);
            if (it->is_symlink())
                fs::copy_symlink(it->path(), to);
            else if (it->is_directory() && skipped.count(it->path().filename().string()))
                it.disable_recursion_pending();
            else if (it->is_directory())
                fs::create_directory(to);
            else if (it->is_regular_file())
                fs::copy_file(it->path(), to);
        }
        return app;
    }

    fs::path pack_python(const fs::path& app, const std::string& main, const std::string& name)
    {
        const fs::path out = root_ / name;
        RunResult r = run(command({ZIRVEN_TOOL, "pack", app.string(), "--main", main, "-o", out.string(), "--level", "1"}),
                          120s);
        EXPECT_EQ(r.status, 0) << "zirven pack:\n" << r.out << r.err;
        return out;
    }

    // The packed interpreter with the given arguments; a PYTHONHOME and a
    // user site-packages directory from the caller's environment, as the
    // recipe must ignore them.
    RunResult run_python(const fs::path& packed, std::vector<std::string> arguments)
    {
        const fs::path home = root_ / "home";
        fs::create_directories(home / ".local/lib/python3.11/site-packages");
        Launch launch = command({packed.string()});
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.env["TMPDIR"] = tmp_.string();
        launch.env["HOME"] = home.string();
        launch.env["PYTHONHOME"] = "/usr";
        return run(launch, 60s);
    }
};

TEST_F(PythonRecipe, StartScriptMakesTheInterpreterUseItsPackedStandardLibrary)
{
    const fs::path packed = pack_python(python_app(), "start.sh", "python");

    RunResult r = run_python(packed, {"-c", WHERE, "one", "two words"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re(^\["([^"]+)", )re"))) << r.out;
    const std::string dir = m[1];
    EXPECT_TRUE(fs::equivalent(fs::path(dir).parent_path(), tmp_)) << dir << " is not an extraction directory in " << tmp_;
    EXPECT_EQ(r.out, "[\"" + dir + "\", \"" + dir + "/lib/python3.11/os.py\", [\"one\", \"two words\"]]\n[]\n")
        << r.err;
    EXPECT_TRUE(tmp_is_empty()) << "the extraction directory outlived the run";

    r = run_python(packed, {"-c", "raise SystemExit(5)"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(tmp_is_empty());
}

// What the start script is for: as the first entry itself the interpreter sees
// the packed file's path as argv[0], finds no lib/python3.11 beside it and
// takes the machine's standard library.
TEST_F(PythonRecipe, WithoutTheStartScriptTheMachinesStandardLibraryIsUsed)
{
    const fs::path packed = pack_python(python_app(), "bin/python3.11", "bare");

    Launch launch = command({packed.string(), "-c", "import sys, os; print(sys.prefix, os.__file__, sys.executable)"});
    launch.env["TMPDIR"] = tmp_.string();
    launch.env["PYTHONHOME"] = std::nullopt;
    RunResult r = run(launch, 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "/usr " + (STDLIB / "os.py").string() + " " + fs::canonical(packed).string() + "\n") << r.err;
    EXPECT_TRUE(tmp_is_empty());
}

} // namespace
} // namespace zirven_test
