// The settings section of a launcher (SETTINGS_SECTION_NAME, see
// zirven/format.h): its two texts, written into a launcher and read back.
#pragma once

#include "zirven/format.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace zirven {

struct LauncherSettings {
    std::string extract_template;  // empty: the built-in one
    std::string main_name;         // the first entry's name; empty: not recorded
    std::uint8_t flags = 0;        // SETTINGS_FLAG_*
};

// The section's bytes for settings: each text NUL-terminated at its offset,
// zero elsewhere. Throws Error when a text does not fit its field.
std::array<std::byte, SETTINGS_SIZE> encode_settings(const LauncherSettings& settings);

// The texts in section (a settings section's bytes), or nothing when it is
// too short or a field has no NUL within it: the launcher then falls back on
// the built-in template. A section of a launcher made before the flags
// existed (SETTINGS_FLAGS_OFFSET bytes) has none.
std::optional<LauncherSettings> decode_settings(std::span<const std::byte> section);

} // namespace zirven
