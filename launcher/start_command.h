// The start command that the tool packed: fixed arguments that the program
// gets between its argv[0] and the caller's arguments.
#pragma once

// program_argv (count entries and a null pointer, argv[0] among them) with
// the packed start arguments put after argv[0], every "{BUNDLE}" in them
// replaced by program_directory() (bundle_directory.h). Returns
// program_argv itself when the settings hold none; else a vector and texts
// allocated once, kept until the program starts. Ends the process with "Error, couldn't allocate memory."
// when they cannot be had, and with "Error, couldn't decode attached data."
// when the packed arguments run past their field; both status 2.
char** with_start_arguments(char** program_argv, int count);

