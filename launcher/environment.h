// The environment that the program gets, changed without the C library's
// allocator (kept_memory.h): setenv and putenv would set up the heap for a
// text and a vector that live only until the exec. environ names the
// launcher's vector once it has changed anything, so getenv and unsetenv
// work on it as on the inherited one.
#pragma once

// Sets name to value, as setenv(name, value, 1) does. False, with nothing
// changed, when there is no memory for it.
bool set_environment(const char* name, const char* value);

// The same, ending the run with "Error, couldn't allocate memory." when
// there is no memory for it.
void set_environment_or_end(const char* name, const char* value);

// Puts text, "NAME=value" with a name, into the environment as it stands,
// as putenv does: the caller keeps the text, unchanged, until the launcher
// ends or the program replaces it. False, with nothing changed, when there
// is no memory for it.
bool put_environment(char* text);
