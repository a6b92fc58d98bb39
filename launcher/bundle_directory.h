// The directory that a bundle's texts name: where the program runs from,
// and the one expander of "{BUNDLE}" (zirven::START_DIRECTORY_TOKEN) into
// it, for the packed start arguments, the packed environment and filled
// entries alike.
#pragma once

#include <stddef.h>
#include <string.h>
#include <zirven/format.h>

// The directory that the program runs from: the final one of a cached copy,
// else the extraction directory.
const char* program_directory();

// Records that a text written into the copy (an interpreter slot, a filled
// entry) names the program's directory. For a cached copy that directory is
// the final one, so the copy must then run from there and nowhere else.
void note_text_names_program_directory();

// True once a slot or a filled entry of a cached copy names its final
// directory (note_text_names_program_directory).
bool texts_name_final_directory();

// Why the bundle cannot run from directory, or nullptr when it can: a
// MESSAGE_UNFIT_* text. A bundle that sets lists of directories (its gconv
// modules' variable, the packed environment) never runs from a directory
// that holds their separator, ':', for which no reader of those lists has an
// escape: the part before it would be read as a directory of its own, which
// anybody may have made (/tmp/job-10 of /tmp/job-10:00). A filled entry's
// format must be able to spell every byte of it (zirven::escape_directory).
const char* directory_unfit_for_bundle(const char* directory);

// Ends the process with exit_with_unfit_directory when the bundle cannot
// run from directory (directory_unfit_for_bundle); built_in says that the
// built-in per-run template named it. Called before the directory, or
// anything below it, is made.
void refuse_unfit_directory(const char* directory, bool built_in);

// Passes the length bytes at text on to emit(bytes, count) in order, each
// "{BUNDLE}" in them as directory (directory_length bytes) instead. Returns
// false as soon as emit does, true when everything was passed on. The token
// is matched whole: a text is never expanded in pieces.
template <typename Emit>
bool expand_bundle_token(const char* text, size_t length, const char* directory, size_t directory_length, Emit emit)
{
    const size_t token_length = strlen(zirven::START_DIRECTORY_TOKEN);
    size_t passed = 0;
    for (size_t at = 0; at + token_length <= length;) {
        if (memcmp(text + at, zirven::START_DIRECTORY_TOKEN, token_length) != 0) {
            ++at;
            continue;
        }
        if (!emit(text + passed, at - passed) || !emit(directory, directory_length))
            return false;
        at += token_length;
        passed = at;
    }
    return emit(text + passed, length - passed);
}

// The count NUL-terminated texts starting at first (each next one right
// after the NUL of the one before), every "{BUNDLE}" expanded to
// program_directory(), in one piece of kept memory (kept_memory.h): a vector of slots pointers, then
// the texts, each with its NUL. vector[offset + i] is the i-th text; the
// other slots are the caller's to fill. Returns the vector, which is never
// freed (its texts are kept until the program replaces the launcher or the
// launcher ends), or nullptr when it cannot be had. offset + count must not
// pass slots.
char** expand_text_list(const char* first, size_t count, size_t slots, size_t offset);
