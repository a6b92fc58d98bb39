// Roots that the end-to-end tests run packed files in: a Debian 11 root
// (glibc 2.31), made once by debootstrap and kept in the build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zirven_test {

// The mirror that apt uses on this machine (the first http(s) address of its
// sources that is not commented out), else Debian's.
std::string apt_mirror();

// Makes a minimal Debian 11 root at root unless it is there; why it cannot be
// had, or nothing. Test processes that run side by side wait for the one
// that makes it (a lock file beside root). Decided once per test program.
std::optional<std::string> debian11_root_unavailable(const std::filesystem::path& root);

// Makes at root, unless it is there, a root of Debian's suite (bullseye,
// trixie, sid) for arch ("amd64", "arm64") that holds packages,
// each unpacked by dpkg -x (no maintainer script runs, no dependency is
// added), with the links of a merged /usr: fetched by apt-get download with a package list of its own in
// root's directory (debian-packages/), which the first root fetches and the
// others share, so the machine's apt is left as it is. Why it cannot be
// had, or nothing. Test processes side by side wait for the one that makes
// it.
std::optional<std::string> debian_packages_root_unavailable(const std::filesystem::path& root, const std::string& suite,
                                                            const std::string& arch,
                                                            const std::vector<std::string>& packages);

} // namespace zirven_test
