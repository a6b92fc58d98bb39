#include "own_path.h"

#include "report.h"
#include "state.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void read_own_path_raw()
{
    LauncherState& s = launcher_state;
    if (s.own_path_raw[0] != '\0')
        return;
    memset(s.own_path_raw, 0, sizeof s.own_path_raw);
    // One byte short of the buffer, so that the zero fill always terminates it;
    // a longer target is cut at 4095 bytes.
    ssize_t length = readlink("/proc/self/exe", s.own_path_raw, sizeof s.own_path_raw - 1);
    if (length <= 0) {
        report_os_error("Error, couldn't read own path from '/proc/self/exe'", length < 0 ? errno : ENOENT);
        memset(s.own_path_raw, 0, sizeof s.own_path_raw);
        exit(2);
    }
}

const char* own_executable_path()
{
    LauncherState& s = launcher_state;
    if (s.own_path[0] == '\0') {
        read_own_path_raw();
        strcpy(s.own_path, s.own_path_raw);
    }
    return s.own_path;
}
