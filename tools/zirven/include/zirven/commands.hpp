// The two things zirven does.
#pragma once

#include "zirven/app_dir.hpp"
#include "zirven/byte_sink.hpp"
#include "zirven/toolchain.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zirven {

// Streams entries as one blob into out.
void write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out);

// zirven pack: app_dir with main_path first, as a launcher at output.
void pack(const std::filesystem::path& app_dir, const std::string& main_path, const std::filesystem::path& output,
          const Toolchain& toolchain);

// zirven link: a launcher at output carrying the file blob as it is.
void link(const std::filesystem::path& blob, const std::filesystem::path& output, const Toolchain& toolchain);

} // namespace zirven
