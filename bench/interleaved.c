/* Times commands side by side: every round starts each command once, in
 * turn, so that the drift of a shared virtual machine weighs on all of them
 * alike; prints each one's median, 10th and 90th percentile, and its median
 * against the first command's. Standard output goes to /dev/null.
 *
 *   cc -O2 -o interleaved bench/interleaved.c
 *   ./interleaved 2000 ./exec-chain -- ./tiny-cache -- ./hello
 *
 * Twenty untimed rounds come first. Used for the side-by-side figures of
 * bench/notes.md that no target of make bench measures. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { WARM_UP_ROUNDS = 20, MAX_COMMANDS = 16 };

static int by_value(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static double milliseconds_between(const struct timespec* a, const struct timespec* b)
{
    return (double)(b->tv_sec - a->tv_sec) * 1e3 + (double)(b->tv_nsec - a->tv_nsec) / 1e6;
}

int main(int argc, char** argv)
{
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s ROUNDS COMMAND [ARG...] [-- COMMAND [ARG...]]...\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    char** commands[MAX_COMMANDS];
    int count = 0;
    commands[count++] = &argv[2];
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") != 0)
            continue;
        if (count == MAX_COMMANDS || i + 1 == argc) {
            fprintf(stderr, "%s: at most %d commands, none empty\n", argv[0], MAX_COMMANDS);
            return 2;
        }
        argv[i] = NULL;
        commands[count++] = &argv[i + 1];
    }
    double* times = calloc((size_t)rounds * (size_t)count, sizeof *times);
    posix_spawn_file_actions_t actions;
    if (times == NULL || posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0) {
        perror(argv[0]);
        return 2;
    }
    for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
        for (int c = 0; c < count; ++c) {
            struct timespec start, end;
            pid_t pid;
            int status;
            clock_gettime(CLOCK_MONOTONIC, &start);
            int error = posix_spawn(&pid, commands[c][0], &actions, NULL, commands[c], environ);
            if (error != 0) {
                fprintf(stderr, "%s: %s: %s\n", argv[0], commands[c][0], strerror(error));
                return 2;
            }
            waitpid(pid, &status, 0);
            clock_gettime(CLOCK_MONOTONIC, &end);
            if (round >= 0)
                times[c * rounds + round] = milliseconds_between(&start, &end);
        }
    }
    double first = 0;
    for (int c = 0; c < count; ++c) {
        double* own = times + c * rounds;
        qsort(own, (size_t)rounds, sizeof *own, by_value);
        const double median = own[rounds / 2];
        if (c == 0)
            first = median;
        printf("%-60s median %.3f ms  p10 %.3f  p90 %.3f  ratio %.3f\n", commands[c][0], median, own[rounds / 10],
               own[rounds * 9 / 10], median / first);
    }
    return 0;
}
