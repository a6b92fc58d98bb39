// What of an application directory becomes entries, and in which order.
#pragma once

#include "zirven/system/posix_io.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zirven {

struct AppEntry {
    enum class Kind { file, symlink };
    std::string name;              // relative, '/'-separated
    std::filesystem::path source;  // where it is on disk
    Kind kind = Kind::file;
    std::string link_target;       // for symlinks, as readlink gives it
    bool loader_slot = false;      // a bundled executable whose interpreter the launcher points at the bundle
};

// Throws Error unless app_dir is an existing directory.
void check_app_dir(const std::filesystem::path& app_dir);

// Turns the --main argument into the entry name of a regular file inside
// app_dir, or throws Error saying why it is not one.
std::string resolve_main(const std::filesystem::path& app_dir, std::string_view main);

// Every regular file and symbolic link under app_dir, the main first, the
// rest in byte order of their names. Symbolic links are never followed.
// Files whose identity is in excluded (the output being written) are left
// out. Throws Error on special files and on names or link targets too long
// for an entry.
std::vector<AppEntry> collect_app_entries(const std::filesystem::path& app_dir, const std::string& main_name,
                                          const std::vector<FileIdentity>& excluded = {});

} // namespace zirven
