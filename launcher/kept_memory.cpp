/*
 * Hands out bytes by advancing one offset through a fixed arena, with malloc as the fallback.
 */
#include "kept_memory.h"

#include "state.h"

#include <stdlib.h>

void* keep_bytes(size_t size)
{
    LauncherState& s = launcher_state;
    constexpr size_t alignment = alignof(char*);
    const size_t rounded = (size + alignment - 1) & ~(alignment - 1);
    // A size near SIZE_MAX wraps to a small rounded value; the first test sends it to malloc.
    if (rounded >= size && rounded <= KEPT_ARENA_SIZE - s.kept_used) {
        void* bytes = s.kept_arena + s.kept_used;
        s.kept_used += rounded;
        return bytes;
    }
    return malloc(size);
}

bool kept_in_arena(const void* bytes)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    return at >= launcher_state.kept_arena && at < launcher_state.kept_arena + KEPT_ARENA_SIZE;
}
