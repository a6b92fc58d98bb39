// The in-process tests of the launcher core: its state record reset between
// tests and output redirection for death tests. Everything else (blobs made
// with support/zstd_frames.hpp among it) comes from the shared support.
#pragma once

#include "support/blob_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <string>
#include <vector>

namespace zirven_test {

// Frees what the previous test left in launcher_state (registry copies, an
// open reader, a child's pidfd) and zeroes the whole record.
void reset_launcher_state();

// For the statement of a death test: what the code under test writes on
// standard output goes where the death test captures standard error, and its
// own standard error is dropped. A message that matches was written on stdout.
void keep_only_stdout();
// The reverse: standard error stays captured, standard output is dropped.
void keep_only_stderr();

} // namespace zirven_test
