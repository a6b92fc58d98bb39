// Memory that lives until the launcher ends or the program replaces it.
//
// A start that only execs a cached copy never sets up the C library's heap:
// its first allocation maps a region of its own, far from the launcher's
// image, whose page tables cost a start more than all of the launcher's
// checks together. What the launcher keeps (the program's environment and
// arguments) comes from a fixed arena in the state instead, and from the
// heap only once that is full.
#pragma once

#include <stddef.h>

// size bytes, aligned for a pointer, never freed. Null when neither the
// arena nor the heap has room.
void* keep_bytes(size_t size);

// Whether bytes came from the arena rather than the heap: what a test that
// clears the state must free itself.
bool kept_in_arena(const void* bytes);
