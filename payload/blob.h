// The payload blob, placed in the executable's read-only data at build time,
// in the section ".zirven.payload": its length as an unsigned 64-bit
// little-endian number, then the blob.
//
// Layout: "QZ", "Y", one zstd frame, then an unsigned 64-bit little-endian
// trailer holding the length of everything before it. The launcher reads none
// of the framing: it hands the decoder everything from offset 3 on.
#pragma once

#include <cstdint>

extern "C" {
// The blob's first byte; zirven_payload_size bytes follow it.
__attribute__((visibility("hidden"))) extern const unsigned char zirven_payload_blob[];
// The blob's length, fixed when the blob was assembled into the executable.
__attribute__((visibility("hidden"))) extern const uint64_t zirven_payload_size;
}

constexpr uint64_t BLOB_FRAME_OFFSET = 3;
