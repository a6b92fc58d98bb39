/* A library of the machine that a bundled program must never map: says so
   when a process loads it. */
#include <unistd.h>

__attribute__((constructor)) static void loaded(void)
{
    static const char line[] = "machine library loaded\n";
    (void)!write(1, line, sizeof line - 1);
}

int zirven_machine_library(void) { return 1; }
