/* A dynamically linked program that needs what glibc loads by itself and
   its own file: it cancels a thread (glibc then loads libgcc_s.so.1 to
   unwind it) and re-executes /proc/self/exe. With "--wait" it says it is
   ready on the descriptor in PROBE_READY_FD and waits to be killed, so that
   its mappings can be read. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* wait_forever(void* unused)
{
    (void)unused;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--child") == 0) {
        puts("child ok");
        return 0;
    }
    pthread_t thread;
    void* result = NULL;
    if (pthread_create(&thread, NULL, wait_forever, NULL) != 0 || pthread_cancel(thread) != 0 ||
        pthread_join(thread, &result) != 0)
        return 3;
    printf("cancelled=%d\n", result == PTHREAD_CANCELED);
    fflush(stdout);
    if (argc > 1 && strcmp(argv[1], "--wait") == 0) {
        const char* ready = getenv("PROBE_READY_FD");
        if (ready != NULL)
            dprintf(atoi(ready), "ready\n");
        for (;;)
            pause();
    }
    char* child_argv[] = {argv[0], "--child", NULL};
    execv("/proc/self/exe", child_argv);
    perror("execv /proc/self/exe");
    return 4;
}
