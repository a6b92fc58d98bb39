#include "settings.h"

#include "path_template.h"
#include "state.h"

#include <string.h>
#include <zirven/format.h>

namespace {

// A text that the tool wrote NUL-terminated within its field of size bytes;
// the field's last byte stays zero, so anything else is damage.
const char* terminated_text(const char* field, size_t size)
{
    return field[size - 1] == '\0' ? field : nullptr;
}

uint64_t little_endian(const char* field, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

TextList decode_list(const char* field, size_t size)
{
    const char* end = field + size;
    TextList list{static_cast<size_t>(little_endian(field, zirven::SETTINGS_LIST_COUNT_SIZE)),
                  field + zirven::SETTINGS_LIST_COUNT_SIZE, false};
    const char* text = list.first;
    for (size_t i = 0; i < list.count; ++i) {
        const char* nul = static_cast<const char*>(memchr(text, '\0', static_cast<size_t>(end - text)));
        if (nul == nullptr) {
            list.damaged = true;
            break;
        }
        text = nul + 1;
    }
    return list;
}

} // namespace

void decode_settings(const char* section)
{
    Settings& settings = launcher_state.settings;
    const char* templ = terminated_text(section + zirven::SETTINGS_TEMPLATE_OFFSET, zirven::SETTINGS_TEMPLATE_SIZE);
    settings.extraction_template = templ != nullptr && templ[0] != '\0' ? templ : EXTRACTION_DIR_TEMPLATE;
    const char* main = terminated_text(section + zirven::SETTINGS_MAIN_OFFSET, zirven::SETTINGS_MAIN_SIZE);
    settings.main_entry = main != nullptr ? main : "";
    settings.flags = static_cast<uint8_t>(section[zirven::SETTINGS_FLAGS_OFFSET]);
    settings.digest = little_endian(section + zirven::SETTINGS_DIGEST_OFFSET, zirven::SETTINGS_DIGEST_SIZE);

    const TextList arguments = decode_list(section + zirven::SETTINGS_ARGUMENTS_OFFSET, zirven::SETTINGS_ARGUMENTS_SIZE);
    settings.start_argument_count = arguments.count;
    settings.start_arguments = arguments.first;
    settings.start_arguments_damaged = arguments.damaged;
    settings.environment = decode_list(section + zirven::SETTINGS_ENVIRONMENT_OFFSET, zirven::SETTINGS_ENVIRONMENT_SIZE);
    settings.filled_entries = decode_list(section + zirven::SETTINGS_FILLED_OFFSET, zirven::SETTINGS_FILLED_SIZE);
}

bool has_loader_slots()
{
    return (launcher_state.settings.flags & zirven::SETTINGS_FLAG_LOADER_SLOTS) != 0;
}

bool is_bundle()
{
    return (launcher_state.settings.flags & (zirven::SETTINGS_FLAG_LOADER_SLOTS | zirven::SETTINGS_FLAG_GCONV)) != 0;
}

bool argv0_is_entry()
{
    return (launcher_state.settings.flags & zirven::SETTINGS_FLAG_ARGV0_ENTRY) != 0;
}

bool carries_gconv_modules()
{
    return (launcher_state.settings.flags & zirven::SETTINGS_FLAG_GCONV) != 0;
}
