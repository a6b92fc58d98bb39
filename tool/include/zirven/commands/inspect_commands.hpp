// The list and verify commands: what a blob or a packed file holds, shown
// or checked.
#pragma once

#include <string>

namespace zirven {

// The versions of the --json documents (docs/USAGE.md). A version changes
// only when a member changes its meaning or goes; new members may be added
// to any object within a version, so readers ignore members they do not
// know.
inline constexpr int LIST_JSON_VERSION = 1;
inline constexpr int VERIFY_JSON_VERSION = 1;

// Lists file's entries and a summary; for a packed file also its machine,
// extraction template, start command, privilege bits and a bundle's glibc;
// the glibc that its ELF files need. With json, the same as one JSON
// document. Throws Error (BlobProblem for damaged data) naming file.
void list_command(const std::string& file, bool json = false);

// Decodes file whole and checks it; prints one line when it is sound. With
// json, a JSON document saying whether it is sound, and what is wrong,
// before the Error is thrown. Throws Error (BlobProblem for damaged data)
// naming file.
void verify_command(const std::string& file, bool json = false);

} // namespace zirven
