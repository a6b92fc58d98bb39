/* A bundled program facing a machine whose environment points the loader at
   the machine's libraries: it opens argv[1] by its soname, names every file
   mapped into it from outside its own bundle (the directory above its own),
   then runs argv[2] with the arguments after it, as a machine program that
   it starts, and passes back its status. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: hermetic_probe SONAME PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    printf("dlopen %s: %s\n", argv[1], dlopen(argv[1], RTLD_NOW) != NULL ? "found" : "not found");

    char bundle[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", bundle, sizeof bundle - 1);
    if (length < 0) {
        perror("/proc/self/exe");
        return 2;
    }
    bundle[length] = '\0';
    for (int up = 0; up < 2; ++up)
        *strrchr(bundle, '/') = '\0';
    const size_t bundle_length = strlen(bundle);

    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        perror("/proc/self/maps");
        return 2;
    }
    int foreign = 0;
    char line[PATH_MAX + 256];
    while (fgets(line, sizeof line, maps) != NULL) {
        const char* path = strchr(line, '/');
        if (path == NULL)
            continue;
        if (strncmp(path, bundle, bundle_length) != 0 || path[bundle_length] != '/') {
            printf("mapped from outside the bundle: %s", path);
            ++foreign;
        }
    }
    fclose(maps);
    printf("foreign mappings: %d\n", foreign);
    fflush(stdout);

    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status))
        return 2;
    return WEXITSTATUS(status);
}
