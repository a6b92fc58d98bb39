// zirven extract: the entries of a blob written into a directory as the
// launcher would lay them out, nothing run. The blob is outside input: no
// entry may land outside the directory.
#pragma once

#include "zirven/inspect.hpp"

#include <filesystem>
#include <span>

namespace zirven {

// Verifies blob whole first (throwing BlobProblem), then writes its entries
// below directory, which is made (mode 0700) when missing. Names that are
// absolute or have empty or ".." components, and names reached through a
// symbolic link (one an earlier entry made or one already in directory), are
// refused with an Error; nothing is written through a link.
BlobSummary extract_blob(std::span<const std::byte> blob, const std::filesystem::path& directory);

} // namespace zirven
