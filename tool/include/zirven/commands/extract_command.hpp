// zirven extract: the entries of a blob written into a directory as the
// launcher would lay them out, nothing run. The blob is outside input: no
// entry may land outside the directory.
#pragma once

#include "zirven/archive/blob.hpp"

#include <filesystem>
#include <span>
#include <vector>

namespace zirven {

// Verifies blob whole first (throwing BlobProblem, as walk_blob does for
// verify), then writes its entries below directory. The directory is taken
// as an absolute path without "." and ".." components and reached from "/"
// as open_trusted_directory walks, its missing components made (mode 0700);
// it must be the effective user's own and writable by nobody else, and so
// must every directory below it on an entry's way. Every interpreter slot
// (loader_slots.hpp) gets "<directory>/<its name>" once its file is
// written; a directory whose path is too long for a slot is refused with an
// Error before anything is made or written. Each file is made new: an
// existing regular file or link of the user's under an entry's name is
// removed first (a planted hard link loses its name, its target stays as it
// is); anything else there (another user's file, a FIFO, a device, a
// directory, a link where a file would go) is refused with an Error, and
// nothing is ever written through a symbolic link. Each entry named in
// filled_entries (a bundle's "<format>:<name>" texts, from its settings) gets
// every "{BUNDLE}" in it replaced by the directory as its format spells it
// (escape_directory), as the launcher does; one longer than FILLED_FILE_MAX
// is refused with an Error, and so, before anything is made, is a directory
// that a filled entry's format cannot spell.
BlobSummary extract_blob(std::span<const std::byte> blob, const std::filesystem::path& directory,
                         const std::vector<std::string>& filled_entries = {});

} // namespace zirven
