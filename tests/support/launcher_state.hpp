// The in-process tests of the launcher core: its state record reset between
// tests, the settings section that the tool would pack, and output
// redirection for death tests. Everything else (blobs made
// with support/zstd_frames.hpp among it) comes from the shared support.
#pragma once

#include "support/blob_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include "zirven/archive/launcher_settings.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace zirven_test {

// Frees what the previous test left in launcher_state (registry copies, an
// open reader, a child's pidfd), zeroes the whole record and decodes an
// all-zero settings section into it, as a template launcher's.
void reset_launcher_state();

// Decodes settings, encoded as the tool packs them (zirven::encode_settings),
// into launcher_state.settings through the launcher's own decode_settings.
// The section is kept until the next call.
void use_settings(const zirven::LauncherSettings& settings);

// The same for a section's raw bytes (damaged ones too).
void use_settings_section(const std::array<std::byte, zirven::SETTINGS_SIZE>& section);

// For the statement of a death test: what the code under test writes on
// standard output goes where the death test captures standard error, and its
// own standard error is dropped. A message that matches was written on stdout.
void keep_only_stdout();
// The reverse: standard error stays captured, standard output is dropped.
void keep_only_stderr();

} // namespace zirven_test
