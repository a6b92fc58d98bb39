/* Another local user's code, planted where a split list or a broken file
   would lead a bundle: says so when a process maps it. */
#include <unistd.h>

__attribute__((constructor)) static void loaded(void)
{
    static const char line[] = "planted object loaded\n";
    (void)!write(1, line, sizeof line - 1);
}

int zirven_planted_object(void) { return 1; }
