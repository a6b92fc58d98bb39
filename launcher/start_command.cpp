#include "start_command.h"

#include "bundle_directory.h"
#include "report.h"
#include "state.h"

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
    const size_t total = static_cast<size_t>(count) + added + 1;
    // Kept memory, which lasts until the program replaces the launcher or
    // the launcher ends: the child (a vfork child) and the exec read it.
    char** vector = expand_text_list(settings.start_arguments, added, total, 1);
    if (vector == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    vector[0] = program_argv[0];
    for (int i = 1; i < count; ++i)
        vector[added + static_cast<size_t>(i)] = program_argv[i];
    vector[total - 1] = nullptr;
    return vector;
}
