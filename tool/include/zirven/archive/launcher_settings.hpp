// The settings section of a launcher (SETTINGS_SECTION_NAME, see
// zirven/format.h): its texts, flags, digest and start arguments, written
// into a launcher and read back.
#pragma once

#include "zirven/format.h"
#include "zirven/settings_rules.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zirven {

struct LauncherSettings {
    std::string extract_template;  // empty: the built-in one
    std::string main_name;         // the first entry's name; empty: not recorded
    std::uint8_t flags = 0;        // SETTINGS_FLAG_*
    std::uint64_t digest = 0;      // the blob's, with a cached template; 0: not recorded
    // Put between the program's argv[0] and the caller's arguments, with
    // START_DIRECTORY_TOKEN standing for the directory it runs from.
    std::vector<std::string> start_arguments;
    // A bundle's "NAME=value" texts that the launcher sets, with
    // START_DIRECTORY_TOKEN standing for the directory it runs from.
    std::vector<std::string> environment;
    // Entries in which the launcher replaces START_DIRECTORY_TOKEN as it
    // writes them (at most FILLED_FILE_MAX bytes each): "<format>:<name>",
    // the format one of FILL_QUOTED and FILL_XML (zirven/settings_rules.h).
    std::vector<std::string> filled_entries;
    // What the launcher refuses in the section, by the one rule of
    // zirven/settings_rules.h; a damaged list decodes empty.
    SettingsFault fault = SETTINGS_SOUND;
};

// The section's bytes for settings: each text NUL-terminated at its offset,
// zero elsewhere. Throws Error when a text, or the start arguments with
// their count, do not fit their field.
std::array<std::byte, SETTINGS_SIZE> encode_settings(const LauncherSettings& settings);

// The texts in section (a settings section's bytes) as the launcher reads
// them (decode_settings_section), or nothing when the section is too short
// to hold the texts. A template or main name whose field does not end in a
// NUL decodes empty, as the launcher takes it (the built-in template, no
// name). A section of a launcher made before the flags existed
// (SETTINGS_FLAGS_OFFSET bytes) has none; one made before the start
// arguments, or the environment, existed has none of them. A damaged list
// decodes empty, with fault saying why the launcher refuses it.
std::optional<LauncherSettings> decode_settings(std::span<const std::byte> section);

} // namespace zirven
