#include "payload/directories.h"

#include "launcher/report.h"
#include "launcher/state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool ensure_directory(const char* path)
{
    LauncherState& s = launcher_state;
    for (int32_t i = 0; i < s.created_dir_count; ++i)
        if (strcmp(s.created_dirs[i], path) == 0)
            return true;
    if (strcmp(path, s.extraction_dir) == 0) {
        // The extraction directory must be one that this run made: an object
        // already standing under its name in a shared TMPDIR (a directory or
        // a link planted by someone who guessed the name) is never used.
        if (mkdir(path, 0700) != 0) {
            if (errno == EEXIST)
                exit_with_existing_directory();
            return false;
        }
    } else if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0)
        return false;
    if (s.created_dir_count == REGISTRY_SLOTS)
        return true; // still made, only not remembered
    char* copy = strdup(path);
    if (copy == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    s.created_dirs[s.created_dir_count++] = copy;
    return true;
}

namespace {

// path[0, length) is a path in a private buffer. Each level cuts the buffer
// at its own '/' and puts the '/' back before returning, so one buffer serves
// the whole climb: a deep path costs a small frame per level, not a 4 KiB copy.
void ensure_parent_of(char* path, size_t length)
{
    size_t slash = length;
    while (slash > 1 && path[slash - 1] != '/')
        --slash;
    if (slash <= 1)
        return; // a bare name, or an object right below the root
    size_t cut = slash - 1;
    path[cut] = '\0';
    if (!ensure_directory(path)) {
        ensure_parent_of(path, cut);
        ensure_directory(path); // the second attempt; its result shows later
    }
    path[cut] = '/';
}

} // namespace

void ensure_parent_directories(const char* path)
{
    PathBuffer copy;
    size_t length = strnlen(path, sizeof copy);
    if (length == sizeof copy)
        abort(); // callers build their paths within a PathBuffer
    memcpy(copy, path, length + 1);
    ensure_parent_of(copy, length);
}
