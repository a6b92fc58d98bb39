/*
 * Copies what zirven::decode_settings_section returns into the launcher's own Settings record and
 * answers questions about its flags. A fault does not stop the decoding: it is only recorded in
 * damaged, for the caller to act on. The predicates read nothing but settings.flags.
 */
#include "settings.h"

#include <zirven/format.h>
#include <zirven/settings_rules.h>

Settings decode_settings(const char* section)
{
    Settings settings{};
    const zirven::DecodedSettings decoded = zirven::decode_settings_section(section);
    settings.extraction_template = decoded.extraction_template != nullptr ? decoded.extraction_template
                                                                          : zirven::DEFAULT_EXTRACT_TEMPLATE;
    settings.main_entry = decoded.main_entry;
    settings.flags = decoded.flags;
    settings.digest = decoded.digest;
    settings.start_argument_count = decoded.arguments.count;
    settings.start_arguments = decoded.arguments.first;
    settings.start_arguments_damaged = decoded.arguments.damaged;
    settings.environment = TextList{decoded.environment.count, decoded.environment.first, decoded.environment.damaged};
    settings.filled_entries = TextList{decoded.filled.count, decoded.filled.first, decoded.filled.damaged};
    // Every fault other than SETTINGS_SOUND becomes the same true here; which one it was is not
    // kept.
    settings.damaged = decoded.fault != zirven::SETTINGS_SOUND;
    return settings;
}

bool has_loader_slots(const Settings& settings)
{
    return (settings.flags & zirven::SETTINGS_FLAG_LOADER_SLOTS) != 0;
}

bool is_bundle(const Settings& settings)
{
    // Either bit is enough, so a payload with gconv modules but no loader slots is a bundle too.
    return (settings.flags & (zirven::SETTINGS_FLAG_LOADER_SLOTS | zirven::SETTINGS_FLAG_GCONV)) != 0;
}

bool argv0_is_entry(const Settings& settings)
{
    return (settings.flags & zirven::SETTINGS_FLAG_ARGV0_ENTRY) != 0;
}

bool carries_gconv_modules(const Settings& settings)
{
    return (settings.flags & zirven::SETTINGS_FLAG_GCONV) != 0;
}
