// Where the payload blob is in the running executable. The build step
// assembles it into the section zirven::PAYLOAD_SECTION_NAME (payload.S.in);
// the zirven tool writes it into a copy of a launcher built with an empty one,
// growing the section in place. Either way the launcher finds it through
// these symbols, relative to its own code, and never reads its own file.
#pragma once

#include <stdint.h>

extern "C" {
// The blob's first byte; zirven_payload_size bytes follow it.
__attribute__((visibility("hidden"))) extern const unsigned char zirven_payload_blob[];
// The blob's length, fixed when the executable was made.
__attribute__((visibility("hidden"))) extern const uint64_t zirven_payload_size;
// zirven::SETTINGS_SIZE bytes of settings, filled in by the tool.
__attribute__((visibility("hidden"))) extern const char zirven_settings[];
}
