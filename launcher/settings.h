// The settings section that the tool packed into the launcher (its layout:
// zirven/format.h), decoded once into launcher_state.settings. Every other
// part of the launcher reads the decoded record, never the section.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A list of NUL-terminated texts in a field of the section: count of them,
// the first at first, each next one right after the NUL of the one before.
struct TextList {
    size_t count;
    const char* first;
    // A text runs past the end of its field: the settings are damaged, which
    // the step that uses the list reports.
    bool damaged;
};

// What the section holds, as the launcher uses it. The texts point into the
// section, which must outlive the run (a launcher's own is read-only data).
struct Settings {
    // Never null: the packed template, or the built-in per-run one when the
    // tool packed none or its field has no NUL at its end.
    const char* extraction_template;
    // The first entry's name; empty when not recorded (or not terminated
    // within its field).
    const char* main_entry;
    uint8_t flags;                    // zirven::SETTINGS_FLAG_*
    uint64_t digest;                  // the blob's; 0 when not recorded
    size_t start_argument_count;      // packed start arguments
    const char* start_arguments;      // the first one; each ends with a NUL and the next follows
    // An argument runs past the end of its field: the settings are damaged,
    // which the start of the program reports (with_start_arguments).
    bool start_arguments_damaged;
    TextList environment;             // "NAME=value" texts (prepare_bundle_environment)
    TextList filled_entries;          // "<format>:<name>" of entries whose texts name the directory
    // Some field holds what the launcher refuses (zirven::SettingsFault):
    // refuse_damaged_settings ends the run before anything is written.
    bool damaged;
};

// Decodes the zirven::SETTINGS_SIZE bytes at section into
// launcher_state.settings by the rule of zirven/settings_rules.h. Reads
// nothing else and never ends the process: a damaged text field decodes to
// the built-in choice, a damaged list to its damaged flag and damaged. The launcher calls it with its own
// section (zirven_settings); tests and fuzzing with sections of their own.
void decode_settings(const char* section);

// Ends the process with "Error, couldn't decode attached data.", status 2,
// when the decoded settings are damaged: by the one rule of
// zirven/settings_rules.h, which verify holds packed files to as well.
void refuse_damaged_settings();

// The flags' meanings, from launcher_state.settings.
// Executable entries may hold interpreter slots (SETTINGS_FLAG_LOADER_SLOTS).
bool has_loader_slots();
// The payload is a bundle: it carries its own loader or glibc's gconv
// modules, which its processes keep finding by the directory's name.
bool is_bundle();
// The program gets its own path in the extraction directory as argv[0]
// (SETTINGS_FLAG_ARGV0_ENTRY, --argv0 entry).
bool argv0_is_entry();
// The bundle carries gconv modules (SETTINGS_FLAG_GCONV).
bool carries_gconv_modules();
