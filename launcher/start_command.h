// The start command that the tool packed: fixed arguments that the program
// gets between its argv[0] and the caller's arguments.
#pragma once

#include <stddef.h>

// program_argv (count entries and a null pointer, argv[0] among them) with
// the packed start arguments put after argv[0], every "{BUNDLE}" in them
// replaced by program_directory(). Returns program_argv itself when the
// settings hold none; else a vector and texts allocated once, kept until the
// program starts. Ends the process with "Error, couldn't allocate memory."
// when they cannot be had, and with "Error, couldn't decode attached data."
// when the packed arguments run past their field; both status 2.
char** with_start_arguments(char** program_argv, int count);

// The length of text with every "{BUNDLE}" replaced by a directory of
// directory_length bytes.
size_t expanded_length(const char* text, size_t directory_length);
// Writes text with every "{BUNDLE}" replaced by directory, and its NUL, at
// out, which must hold expanded_length bytes and the NUL; returns the byte
// after the NUL.
char* expand_into(char* out, const char* text, const char* directory);
