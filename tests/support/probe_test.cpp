/*
 * Packs a probe program into launchers and prepares their start. A test may first choose a machine
 * with use_machine; probe_app then lays out a directory around that probe, pack turns it into a
 * launcher, and launch_of describes a run whose output line_value can take apart.
 */
#include "support/probe_test.hpp"

#include "support/emulation.hpp"

#include <sstream>

namespace zirven_test {

// The key must start its line and the first match wins: in "uid=5" followed by "id=7", the key
// "id" gives "7".
std::string line_value(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "<missing " + key + ">";
}

const std::vector<ProbeMachine>& probe_machines()
{
#ifdef ZIRVEN_AARCH64_PROBE
    static const std::vector<ProbeMachine> machines{{"x86_64", ZIRVEN_PROBE}, {"aarch64", ZIRVEN_AARCH64_PROBE}};
#else
    // The row stays without a probe, so its cases can be skipped with a reason.
    static const std::vector<ProbeMachine> machines{{"x86_64", ZIRVEN_PROBE}, {"aarch64", nullptr}};
#endif
    return machines;
}

std::optional<std::string> ProbeTest::use_machine(const ProbeMachine& machine)
{
    // Checked before the assignment below, as a path cannot be built from a null pointer.
    if (machine.probe == nullptr)
        return std::string("this build makes no ") + machine.label + " template (ZIRVEN_AARCH64_TEMPLATE is off)";
    probe_program_ = machine.probe;
    if (std::string(machine.label) == "aarch64")
        return aarch64_emulation_unavailable();
    return std::nullopt;
}

// Runs while the fixture is being constructed, to initialize tmp_; root_ must therefore stay
// declared before tmp_.
fs::path ProbeTest::make_tmp(const ScratchDir& root)
{
    fs::create_directory(root / "tmp");
    return root / "tmp";
}

fs::path ProbeTest::probe_app(const std::vector<std::pair<std::string, std::string>>& files)
{
    fs::path app = root_ / "app";
    fs::create_directories(app);
    // A second call in one test reuses the directory: the probe is replaced, and extra files from
    // before stay.
    fs::copy_file(probe_program_, app / "probe", fs::copy_options::overwrite_existing);
    for (const auto& [name, content] : files)
        write_file(app / name, content);
    return app;
}

fs::path ProbeTest::pack(const fs::path& app, const std::string& name, const std::vector<std::string>& options)
{
    fs::path out = root_ / name;
    std::vector<std::string> argv{ZIRVEN_TOOL, "pack", app.string(), "--main", "probe", "-o", out.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult r = run(command(argv), 120s);
    EXPECT_EQ(r.status, 0) << "zirven pack:\n" << r.out << r.err;
    return out;
}

Launch ProbeTest::launch_of(const fs::path& launcher, const std::string& probe,
                            const std::optional<fs::path>& tmpdir) const
{
    Launch launch = command({launcher.string()});
    launch.env["TMPDIR"] = tmpdir.value_or(tmp_).string();
    launch.env["PROBE"] = probe;
    return launch;
}

} // namespace zirven_test
