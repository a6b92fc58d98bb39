// The settings section that the tool packed into the launcher (its layout:
// zirven/format.h), decoded into a value. The launcher keeps its own in
// launcher_state.settings; every other part of it reads that record, never
// the section.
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

// Decodes the zirven::SETTINGS_SIZE bytes at section by the rule of
// zirven/settings_rules.h. Reads nothing else and never ends the process: a
// damaged text field decodes to the built-in choice, a damaged list to its
// damaged flag and damaged. The launcher decodes its own section
// (zirven_settings) once, into launcher_state.settings (take_settings);
// tests and fuzzing decode sections of their own.
Settings decode_settings(const char* section);

// The flags' meanings.
// Executable entries may hold interpreter slots (SETTINGS_FLAG_LOADER_SLOTS).
bool has_loader_slots(const Settings& settings);
// The payload is a bundle: it carries its own loader or glibc's gconv
// modules, which its processes keep finding by the directory's name.
bool is_bundle(const Settings& settings);
// The program gets its own path in the extraction directory as argv[0]
// (SETTINGS_FLAG_ARGV0_ENTRY, --argv0 entry).
bool argv0_is_entry(const Settings& settings);
// The bundle carries gconv modules (SETTINGS_FLAG_GCONV).
bool carries_gconv_modules(const Settings& settings);
