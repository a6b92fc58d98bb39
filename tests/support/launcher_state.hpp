// The in-process tests of the launcher core: its state record reset between
// tests, output redirection for death tests, and blobs as the core's payload
// reader takes them. Everything else comes from the shared support.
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

// One zstd frame holding stream, without a checksum.
std::vector<unsigned char> make_frame(const std::string& stream, int level = 3);
// The blob framing around a frame made elsewhere.
std::vector<unsigned char> frame_blob(const std::vector<unsigned char>& frame);
// frame_blob(make_frame(stream, level)).
std::vector<unsigned char> make_blob(const std::string& stream, int level = 3);

} // namespace zirven_test
