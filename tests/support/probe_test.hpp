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

class ProbeTest : public ::testing::Test {
protected:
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

    ScratchDir root_;
    const fs::path tmp_ = make_tmp(root_); // the launchers' TMPDIR, unless a case says otherwise

private:
    static fs::path make_tmp(const ScratchDir& root);
};

} // namespace zirven_test
