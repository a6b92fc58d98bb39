// Directory creation with a registry of the directories found or made, so
// that all the entries of one directory cost one existence test between them.
#pragma once

// Returns true when path is registered, exists (as anything) or was created
// now with mode 0700; false when it was absent and mkdir failed. Prints
// nothing; ends the process with "Error, couldn't allocate memory." when the
// registry's copy of the path cannot be allocated.
bool ensure_directory(const char* path);

// Makes sure that the directory before the last '/' of path (at most 4095
// bytes; left unchanged) exists, creating missing ancestors outermost first.
// Reports nothing: a directory that cannot be made shows as the caller's
// failure to open or link below it.
void ensure_parent_directories(const char* path);
