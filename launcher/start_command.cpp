#include "start_command.h"

#include "bundled_loader.h"
#include "report.h"
#include "state.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zirven/format.h>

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


char** with_start_arguments(char** program_argv, int count)
{
    const Settings& settings = launcher_state.settings;
    const size_t added = settings.start_argument_count;
    if (added == 0)
        return program_argv;
    // Each packed argument must end within the field: damaged settings are
    // damaged data, never read past.
    if (settings.start_arguments_damaged)
        exit_with_message(MESSAGE_BAD_DATA);
    const char* directory = program_directory();
    const size_t directory_length = strlen(directory);
    const char* text = settings.start_arguments;
    size_t text_bytes = 0;
    for (size_t i = 0; i < added; ++i) {
        text_bytes += expanded_length(text, directory_length) + 1;
        text += strlen(text) + 1;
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
    text = settings.start_arguments;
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
