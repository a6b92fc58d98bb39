/* exchange_loop A B: swaps A and B with renameat2(RENAME_EXCHANGE) over and
   over until SIGTERM, then prints "exchanged=N" and "refused=M": the swaps
   that the kernel made and those it refused. Writes "ready\n" to the
   descriptor in PROBE_READY_FD after the first attempt, whether it was
   allowed or not. Run as another user, it races a launcher for a path that
   the launcher is about to use. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: exchange_loop A B\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, NULL);
    const char* ready = getenv("PROBE_READY_FD");
    long exchanged = 0, refused = 0;
    while (!stop) {
        if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0)
            ++exchanged;
        else
            ++refused;
        if (ready != NULL) {
            if (write(atoi(ready), "ready\n", 6) != 6)
                return 2;
            ready = NULL;
        }
    }
    printf("exchanged=%ld\nrefused=%ld\n", exchanged, refused);
    return 0;
}
