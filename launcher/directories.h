// Directories of the extraction: creation, with a registry of the directories
// found or made so that all the entries of one directory cost one existence
// test between them, and removal of the whole tree.
#pragma once

// Returns true when path is registered, exists (as anything) or was created
// now with mode 0700; false when it was absent and mkdir failed. Prints
// nothing and returns in every other case but two, which end the process
// with status 2: the extraction directory itself must be made by this call,
// so something already standing under its name ends the run with "Error,
// extraction directory '<path>' exists already."; and a registry copy of the
// path that cannot be allocated ends it with "Error, couldn't allocate
// memory.".
bool ensure_directory(const char* path);

// Registers path (at most 4095 bytes) as a directory that this run has made
// itself by other means (the cached mode's staging directory, made through a
// checked descriptor), so that ensure_directory takes it as made. Ends the
// process with "Error, couldn't allocate memory." like ensure_directory.
void register_made_directory(const char* path);

// Makes sure that the directory before the last '/' of path (at most 4095
// bytes; left unchanged) exists, creating missing ancestors outermost first.
// Reports nothing: a directory that cannot be made shows as the caller's
// failure to open or link below it.
void ensure_parent_directories(const char* path);

// Removes path and everything below it, never following a symbolic link.
// Returns 0 when no listing, status query or removal of an entry failed (the
// final rmdir of each directory is not examined), -1 otherwise. Prints nothing.
int remove_directory_tree(const char* path);
