#include "own_path.h"

#include "report.h"
#include "state.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

void read_own_path_raw()
{
    LauncherState& s = launcher_state;
    if (s.own_path[0] != '\0')
        return;
    // Still all zero, as the state starts and as a failed read leaves it: no
    // fill here, which would touch all of its pages for a path of a few
    // dozen bytes. One byte short of the buffer, so that the zero fill always
    // terminates it; a longer target is cut at 4095 bytes.
    ssize_t length = readlink("/proc/self/exe", s.own_path, sizeof s.own_path - 1);
    if (length <= 0) {
        memset(s.own_path, 0, sizeof s.own_path);
        exit_with_os_error("Error, couldn't read own path from '/proc/self/exe'", length < 0 ? errno : ENOENT);
    }
}

const char* own_executable_path()
{
    read_own_path_raw();
    return launcher_state.own_path;
}
