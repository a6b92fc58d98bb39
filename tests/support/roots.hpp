// Roots that the end-to-end tests run packed files in: a Debian 11 root
// (glibc 2.31), made once by debootstrap and kept in the build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zirven_test {

// The mirror that apt uses on this machine (the first http(s) address of its
// sources that is not commented out), else Debian's.
std::string apt_mirror();

// Makes a minimal Debian 11 root at root unless it is there; why it cannot be
// had, or nothing. Test processes that run side by side wait for the one
// that makes it (a lock file beside root). Decided once per test program.
std::optional<std::string> debian11_root_unavailable(const std::filesystem::path& root);

} // namespace zirven_test
