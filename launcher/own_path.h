// The launcher's own resolved path, read once from /proc/self/exe.
#pragma once

// Fills launcher_state.own_path when it is still empty, cut at 4095 bytes and
// zero-filled behind the text. When the link cannot be read, ends the run with
// "Error, couldn't read own path from '/proc/self/exe': <reason>" and status 2:
// the launcher never goes on with an empty path. The launch sequence calls
// it before it names or makes anything, so that a machine without /proc
// ends the run with nothing on disk.
void read_own_path_raw();

// Returns launcher_state.own_path: NUL-terminated, non-empty, read-only for
// callers. The link is read at most once per process.
const char* own_executable_path();
