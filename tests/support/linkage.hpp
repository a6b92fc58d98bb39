// What a launcher needs from the machine it starts on, read from its file.
#pragma once

#include <filesystem>

namespace zirven_test {

// Expects file to start without anything but the kernel: in the static build
// (ZIRVEN_STATIC_LAUNCHER), a static-pie executable with no interpreter and no
// needed library; otherwise a dynamic one that needs the C library alone (no
// libzstd, no C++ runtime).
void expect_needs_no_library(const std::filesystem::path& file);

} // namespace zirven_test
