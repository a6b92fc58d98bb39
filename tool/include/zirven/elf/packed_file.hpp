// Finding the blob in a file that the tool is handed: a blob file itself, or
// a packed executable's payload section, with the launcher's settings.
#pragma once

#include "zirven/system/error.hpp"
#include "zirven/archive/launcher_settings.hpp"
#include "zirven/system/posix_io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zirven {

// A file that may hold a blob, mapped (posix_io's MappedFile: refused
// without blocking unless it is a regular file), with the blob in it: the
// file itself when it starts with BLOB_MAGIC, the payload section of a
// packed executable when it starts with the ELF magic. Throws Error when it
// is neither or the section is malformed.
struct LoadedFile {
    MappedFile file;
    std::span<const std::byte> blob;  // within file
    bool packed = false;  // a launcher rather than a bare blob
    // A launcher's settings; nothing when its settings section is missing
    // (an older launcher) or damaged, where the launcher uses the built-in
    // template.
    std::optional<LauncherSettings> settings;
    // A launcher's e_machine: what it starts on (elf_machine_text names it).
    std::uint16_t machine = 0;
    // The file's mode bits (07777), as the opened file had them.
    mode_t mode = 0;
};
LoadedFile load_file(const std::filesystem::path& file);

} // namespace zirven
