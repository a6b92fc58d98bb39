/*
 * Holds the launcher's single state record and a length-checked path join.
 */
#include "state.h"

#include <string.h>

LauncherState launcher_state;

bool join_path(PathBuffer path, const char* dir, const char* name)
{
    size_t dir_length = strlen(dir);
    size_t name_length = strlen(name);
    // A 4000-byte dir and a 94-byte name just fit; 95 is refused.
    if (dir_length + 1 + name_length > PATH_BUFFER_SIZE - 1)
        return false;
    memcpy(path, dir, dir_length);
    path[dir_length] = '/';
    memcpy(path + dir_length + 1, name, name_length + 1);
    return true;
}
