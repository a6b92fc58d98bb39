// The list and verify commands: what a blob or a packed file holds, shown
// or checked.
#pragma once

#include <string>

namespace zirven {

// Lists file's entries and a summary; for a packed file also its machine,
// extraction template, start command, privilege bits and a bundle's glibc.
// Throws Error (BlobProblem for damaged data) naming file.
void list_command(const std::string& file);

// Decodes file whole and checks it; prints one line when it is sound.
// Throws Error (BlobProblem for damaged data) naming file.
void verify_command(const std::string& file);

} // namespace zirven
