/* hide_then_exec DIR... -- PROGRAM ARG...: mounts an empty tmpfs over every
   DIR that is a directory and not a symbolic link, then runs PROGRAM. Linked
   statically: once the library directories are hidden, no dynamically linked
   program can start any more, the mount command included. Run it inside a
   private mount namespace (unshare -m). */
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        struct stat st;
        if (lstat(argv[i], &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (mount("none", argv[i], "tmpfs", 0, "size=1m") != 0) {
            perror(argv[i]);
            return 126;
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: hide_then_exec DIR... -- PROGRAM ARG...\n");
        return 126;
    }
    execv(argv[i + 1], argv + i + 1);
    perror(argv[i + 1]);
    return 127;
}
