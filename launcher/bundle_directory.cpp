/*
 * Settles which directory the bundle's texts name, whether that directory can be written into
 * them, and how the packed texts are expanded with it. The answers come from the shared
 * launcher_state, so its settings and directory names must be in place first. Falling back from a
 * cached copy to a per-run directory changes what program_directory returns, so texts expanded
 * earlier would keep the old name.
 */
#include "bundle_directory.h"

#include "kept_memory.h"
#include "report.h"
#include "settings.h"
#include "state.h"

#include <stdint.h>
#include <zirven/settings_rules.h>

#include <stdlib.h>
#include <string.h>

const char* program_directory()
{
    const LauncherState& s = launcher_state;
    return s.cached_copy ? s.cached_dir : s.extraction_dir;
}

void note_text_names_program_directory()
{
    // Without a cached copy the texts name the extraction directory, where the files already lie,
    // so there is nothing to record. Once set, the flag makes settle_and_exec_cached_copy end the
    // run rather than start from the staging directory.
    if (launcher_state.cached_copy)
        launcher_state.texts_name_final_directory = true;
}

bool texts_name_final_directory()
{
    return launcher_state.texts_name_final_directory;
}

const char* directory_unfit_for_bundle(const char* directory)
{
    const Settings& settings = launcher_state.settings;
    const bool sets_lists = carries_gconv_modules(settings) || settings.environment.count > 0;
    if (sets_lists && strchr(directory, zirven::LIST_SEPARATOR) != nullptr)
        return MESSAGE_UNFIT_FOR_LISTS;
    if (settings.filled_entries.damaged)
        return nullptr; // reported as damaged data where the entries are read
    const size_t length = strlen(directory);
    const char* text = settings.filled_entries.first;
    for (size_t i = 0; i < settings.filled_entries.count; ++i) {
        // The text's first byte selects the escaping format. The null output asks only for the
        // result, and SIZE_MAX means the directory cannot be spelled in that format.
        if (zirven::filled_entry_name(text) != nullptr &&
            zirven::escape_directory(text[0], directory, length, nullptr) == SIZE_MAX)
            return MESSAGE_UNFIT_FOR_XML;
        text += strlen(text) + 1;
    }
    return nullptr;
}

void refuse_unfit_directory(const char* directory, bool built_in)
{
    if (const char* why = directory_unfit_for_bundle(directory))
        exit_with_unfit_directory(directory, why, built_in);
}

char** expand_text_list(const char* first, size_t count, size_t slots, size_t offset)
{
    const char* directory = program_directory();
    const size_t directory_length = strlen(directory);
    // Summed first, so that the vector and every text are one allocation.
    size_t text_bytes = 0;
    const char* text = first;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = strlen(text);
        // With directory "/tmp/x", the text "A={BUNDLE}/b" emits 2 + 6 + 2 bytes, and its NUL
        // makes 11.
        expand_bundle_token(text, length, directory, directory_length, [&](const char*, size_t part) {
            text_bytes += part;
            return true;
        });
        text_bytes += 1;
        text += length + 1;
    }
    char** vector = static_cast<char**>(keep_bytes(slots * sizeof(char*) + text_bytes));
    if (vector == nullptr)
        return nullptr;
    char* out = reinterpret_cast<char*>(vector + slots);
    text = first;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = strlen(text);
        vector[offset + i] = out;
        // This pass must emit exactly what the first one counted, hence the same directory and
        // length: any more would run past the allocation.
        expand_bundle_token(text, length, directory, directory_length, [&](const char* part, size_t part_length) {
            memcpy(out, part, part_length);
            out += part_length;
            return true;
        });
        *out++ = '\0';
        text += length + 1;
    }
    return vector;
}
