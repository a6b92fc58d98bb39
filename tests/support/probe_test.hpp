// A fixture for tests that pack the probe program (tests/e2e/probe.c) into
// launchers and run them: a scratch root with the launchers' TMPDIR in it.
#pragma once

#include "support/files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zirven_test {

// The value of "key=value" in the probe's output, or "<missing key>".
std::string line_value(const std::string& text, const std::string& key);

// A machine that packed files are tested on: the probe built for it, and
// what it takes to run it here.
struct ProbeMachine {
    const char* label;  // as --arch names it
    const char* probe;  // nullptr: this build has no probe (and no template) for it
};

// x86_64 (this machine) and aarch64 (under emulation), for a table of cases
// over the machine.
const std::vector<ProbeMachine>& probe_machines();

class ProbeTest : public ::testing::Test {
protected:
    // From now on the probe of machine goes into application directories.
    // Returns why its files cannot run here (the caller skips), or nothing.
    std::optional<std::string> use_machine(const ProbeMachine& machine);
    // An application directory: the probe as "probe", the first entry, and
    // the given extra files (name and content).
    fs::path probe_app(const std::vector<std::pair<std::string, std::string>>& files = {});
    // Packs app into a launcher named name, with further options of zirven
    // pack; fails the test when the tool fails.
    fs::path pack(const fs::path& app, const std::string& name = "packed", const std::vector<std::string>& options = {});
    // The launcher started with PROBE set and TMPDIR set to tmpdir, tmp_
    // unless told otherwise.
    Launch launch_of(const fs::path& launcher, const std::string& probe,
                     const std::optional<fs::path>& tmpdir = std::nullopt) const;
    bool tmp_is_empty() const { return fs::is_empty(tmp_); }

    fs::path probe_program_ = ZIRVEN_PROBE;  // what probe_app packs as "probe"
    ScratchDir root_;
    const fs::path tmp_ = make_tmp(root_); // the launchers' TMPDIR, unless a case says otherwise

private:
    static fs::path make_tmp(const ScratchDir& root);
};

} // namespace zirven_test
