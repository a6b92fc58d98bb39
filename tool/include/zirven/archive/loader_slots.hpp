// Interpreter slots: executable entries whose PT_INTERP segment holds a
// relative name (a bundle's "lib/ld-linux-x86-64.so.2", NUL-padded to the
// segment's end). The kernel resolves a relative interpreter from the
// working directory of whoever runs the program, so such a file must get an
// absolute name there once it is written, as the launcher gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace zirven {

struct LoaderSlot {
    std::uint64_t offset = 0;  // of the PT_INTERP segment in the file
    std::uint64_t size = 0;    // the segment's bytes: the longest text it holds is one less
    std::string name;          // the relative name it holds
    std::string entry;         // the entry's name
};

// The slots of blob's entries, by the entry's place in the stream (0 for the
// first entry), found as the launcher finds them: an executable entry that
// is a 64-bit ELF file whose first PT_INTERP segment has 2 to LOADER_SLOT_SIZE bytes and
// holds a non-empty name, not starting with '/', that a NUL ends within
// ENTRY_TEXT_MAX + 1 bytes. Every executable entry counts, whether or not
// the blob's launcher fills slots: a relative interpreter is never usable
// as it stands. Decodes blob whole, as walk_blob does (up to twice more for
// a file whose program headers or interpreter come before what points at
// them); throws BlobProblem as walk_blob does.
std::map<std::size_t, LoaderSlot> find_loader_slots(std::span<const std::byte> blob);

// directory + "/" + slot.name: what a slot must hold to name its loader in
// directory (an absolute path).
std::string slot_text(const std::string& directory, const LoaderSlot& slot);

} // namespace zirven
