// The payload blob, in the executable's read-only data, in the section
// ".zirven.payload": its length as an unsigned 64-bit little-endian number,
// then the blob. The build step assembles it there; the zirven tool writes it
// into a copy of a launcher built with an empty one, growing the section in
// place. Either way the launcher finds it through these symbols, relative to
// its own code, and never reads its own file.
//
// Layout: "QZ", "Y", one zstd frame, then an unsigned 64-bit little-endian
// trailer holding the length of everything before it. The launcher reads none
// of the framing: it hands the decoder everything from offset 3 on.
#pragma once

#include <cstdint>

extern "C" {
// The blob's first byte; zirven_payload_size bytes follow it.
__attribute__((visibility("hidden"))) extern const unsigned char zirven_payload_blob[];
// The blob's length, fixed when the executable was made.
__attribute__((visibility("hidden"))) extern const uint64_t zirven_payload_size;
}

constexpr uint64_t BLOB_FRAME_OFFSET = 3;
