// Blobs made by hand with libzstd, sound or damaged on purpose, for the
// commands that read blobs back.
#pragma once

#include "support/tool_fixtures.hpp"

#include <cstddef>
#include <string>

namespace zirven_test {

// One zstd frame holding stream (level 3, with a checksum unless told not to).
std::string compress_frame(const std::string& stream, bool checksum = true);

// "QZY", frame, and the trailer that fits them.
std::string wrap_blob(const std::string& frame);

// wrap_blob(compress_frame(stream)).
std::string blob_of_stream(const std::string& stream, bool checksum = true);

// The blob's bytes inside file, which must hold them exactly once; npos
// when they are not there.
std::size_t find_blob(const std::string& file_bytes, const std::string& blob);

} // namespace zirven_test
