/* Asks the C library's path functions for what its arguments name and
 * prints what came back, one line per operation: the redirection library's
 * tests run it with the library preloaded.
 *   read PATH        the file's first line, or the error's name
 *   kind PATH        "directory", "file" or the error's name (stat)
 *   list PATH        the directory's entries, sorted, on one line
 *   cd PATH          chdir, then nothing
 *   exec PATH        execv, with PATH as argv[0]
 *   execvp NAME      execvp
 *   env SEARCH       execve of /usr/bin/env with PATH=SEARCH
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int error_line(void)
{
    printf("%s\n", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return 0;
}

static int by_name(const void* a, const void* b)
{
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* what = argv[i];
        const char* path = argv[i + 1];
        if (strcmp(what, "read") == 0) {
            FILE* file = fopen(path, "r");
            char line[256] = "";
            if (file == NULL) {
                error_line();
                continue;
            }
            if (fgets(line, sizeof line, file) == NULL)
                line[0] = '\0';
            fclose(file);
            printf("%s", line);
            if (line[0] == '\0' || line[strlen(line) - 1] != '\n')
                printf("\n");
        } else if (strcmp(what, "kind") == 0) {
            struct stat status;
            if (stat(path, &status) != 0)
                error_line();
            else
                printf("%s\n", S_ISDIR(status.st_mode) ? "directory" : "file");
        } else if (strcmp(what, "list") == 0) {
            DIR* directory = opendir(path);
            char* names[64];
            size_t count = 0;
            if (directory == NULL) {
                error_line();
                continue;
            }
            for (struct dirent* entry; (entry = readdir(directory)) != NULL && count < 64;)
                if (entry->d_name[0] != '.')
                    names[count++] = strdup(entry->d_name);
            closedir(directory);
            qsort(names, count, sizeof names[0], by_name);
            for (size_t n = 0; n < count; ++n) {
                printf("%s%s", n == 0 ? "" : " ", names[n]);
                free(names[n]);
            }
            printf("\n");
        } else if (strcmp(what, "cd") == 0) {
            if (chdir(path) != 0)
                error_line();
        } else if (strcmp(what, "exec") == 0 || strcmp(what, "execvp") == 0) {
            char* child[] = {(char*)path, NULL};
            fflush(stdout);
            if (strcmp(what, "exec") == 0)
                execv(path, child);
            else
                execvp(path, child);
            return error_line();
        } else if (strcmp(what, "env") == 0) {
            char search[4096];
            snprintf(search, sizeof search, "PATH=%s", path);
            char* child[] = {"env", NULL};
            char* environment[] = {search, NULL};
            fflush(stdout);
            execve("/usr/bin/env", child, environment);
            return error_line();
        }
        fflush(stdout);
    }
    return 0;
}
