// Entry streams and blobs made by hand, sound or damaged on purpose, and the
// sample application whose entry stream is known byte for byte. The zstd
// frames inside blobs come from support/zstd_frames.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>
#include <string_view>

namespace zirven_test {

// One entry of an entry stream.
std::string file_entry(std::string_view name, std::uint8_t flags, std::string_view content);
// A link entry, with the symbolic-link flag unless told other flags.
std::string link_entry(std::string_view name, std::string_view target);
std::string link_entry(std::string_view name, std::string_view target, std::uint8_t flags);
// The terminator: a lone NUL where the next name would start.
inline const std::string STREAM_END(1, '\0');

// "QZY", frame, and the trailer that fits them.
std::string wrap_blob(std::string_view frame);

// The blob's bytes inside file, which must hold them exactly once; npos
// when they are not there.
std::size_t find_blob(const std::string& file_bytes, const std::string& blob);

std::span<const std::byte> bytes_of(const std::string& text);

// The bytes of text in a vector of their own, which a test may change.
std::vector<std::byte> byte_copy(const std::string& text);

// Incompressible bytes, the same for a given seed.
std::string noise(std::size_t size, unsigned seed = 1);

// The sample application: main bin/start (a shell script), a plain file, an
// empty executable, a link to a file, a link to a directory and a file two
// directories down. sample_stream() is its entry stream, byte for byte.
inline constexpr const char* SAMPLE_MAIN = "bin/start";
void make_sample_app(const std::filesystem::path& app_dir);
std::string sample_stream();

} // namespace zirven_test
