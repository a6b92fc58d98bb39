#include "start_command.h"

#include "bundled_loader.h"
#include "payload_symbols.h"
#include "report.h"
#include "state.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zirven/format.h>

namespace {

const char* arguments_field()
{
    return zirven_settings + zirven::SETTINGS_ARGUMENTS_OFFSET;
}

size_t argument_count()
{
    const auto* field = reinterpret_cast<const unsigned char*>(arguments_field());
    return static_cast<size_t>(field[0]) | static_cast<size_t>(field[1]) << 8;
}

// The length of text with every token replaced by directory.
size_t expanded_length(const char* text, size_t directory_length)
{
    const size_t token_length = strlen(zirven::START_DIRECTORY_TOKEN);
    size_t length = 0;
    for (const char* at = text; *at != '\0';) {
        if (strncmp(at, zirven::START_DIRECTORY_TOKEN, token_length) == 0) {
            length += directory_length;
            at += token_length;
        } else {
            ++length;
            ++at;
        }
    }
    return length;
}

// Writes text with every token replaced by directory, and its NUL, at out;
// returns the byte after the NUL.
char* expand_into(char* out, const char* text, const char* directory)
{
    const size_t token_length = strlen(zirven::START_DIRECTORY_TOKEN);
    const size_t directory_length = strlen(directory);
    for (const char* at = text; *at != '\0';) {
        if (strncmp(at, zirven::START_DIRECTORY_TOKEN, token_length) == 0) {
            memcpy(out, directory, directory_length);
            out += directory_length;
            at += token_length;
        } else {
            *out++ = *at++;
        }
    }
    *out++ = '\0';
    return out;
}

} // namespace

char** with_start_arguments(char** program_argv, int count)
{
    const size_t added = argument_count();
    if (added == 0)
        return program_argv;
    const char* directory = program_directory();
    const size_t directory_length = strlen(directory);
    // Each packed argument must end within the field: damaged settings are
    // damaged data, never read past.
    const char* field = arguments_field();
    const char* end = field + zirven::SETTINGS_ARGUMENTS_SIZE;
    const char* text = field + zirven::SETTINGS_ARGUMENTS_COUNT_SIZE;
    size_t text_bytes = 0;
    for (size_t i = 0; i < added; ++i) {
        const char* nul = static_cast<const char*>(memchr(text, '\0', static_cast<size_t>(end - text)));
        if (nul == nullptr)
            exit_with_message(MESSAGE_BAD_DATA);
        text_bytes += expanded_length(text, directory_length) + 1;
        text = nul + 1;
    }
    const size_t total = static_cast<size_t>(count) + added + 1;
    // Kept in the state until the program replaces the launcher or the
    // launcher ends: the child (a vfork child) and the exec read it.
    char** vector = static_cast<char**>(malloc(total * sizeof(char*) + text_bytes));
    if (vector == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    launcher_state.start_argv = vector;
    char* out = reinterpret_cast<char*>(vector + total);
    vector[0] = program_argv[0];
    text = field + zirven::SETTINGS_ARGUMENTS_COUNT_SIZE;
    for (size_t i = 0; i < added; ++i) {
        vector[1 + i] = out;
        out = expand_into(out, text, directory);
        text += strlen(text) + 1;
    }
    for (int i = 1; i < count; ++i)
        vector[added + static_cast<size_t>(i)] = program_argv[i];
    vector[total - 1] = nullptr;
    return vector;
}
