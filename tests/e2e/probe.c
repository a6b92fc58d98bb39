/* The program that end-to-end tests pack: it reports what it was started with
   and then behaves as the PROBE variable asks, a comma-separated list of:
     args         argc and every argv[i]
     env          every ZIRVEN_* variable
     self         its own path and its parent's id
     signals      the SigBlk, SigIgn and SigCgt lines of /proc/self/status
     tree         mode and name of its directory and everything in it
     ignore-term  ignore SIGINT, SIGQUIT and SIGTERM
     term-exit:N  exit with N on SIGINT, SIGQUIT or SIGTERM
     ready        write "ready\n" to the descriptor in PROBE_READY_FD
     pause        wait for signals until one ends the process
     raise:N      end through signal N
     exit:N       exit with N */
#define _GNU_SOURCE
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;
static int term_exit_status;
static char base[PATH_MAX];

static void on_term(int sig) { (void)sig; _exit(term_exit_status); }

static int by_name(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

static void print_tree(const char* relative)
{
    char path[PATH_MAX * 2];
    snprintf(path, sizeof path, "%s%s%s", base, *relative ? "/" : "", relative);
    struct dirent** names;
    int n = scandir(path, &names, NULL, by_name);
    for (int i = 0; i < n; ++i) {
        const char* name = names[i]->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            char rel[PATH_MAX], full[PATH_MAX * 3];
            snprintf(rel, sizeof rel, "%s%s%s", relative, *relative ? "/" : "", name);
            snprintf(full, sizeof full, "%s/%s", base, rel);
            struct stat st;
            if (lstat(full, &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    char target[PATH_MAX];
                    ssize_t len = readlink(full, target, sizeof target - 1);
                    target[len > 0 ? len : 0] = '\0';
                    printf("link %s -> %s\n", rel, target);
                } else {
                    printf("%s %04o %s\n", S_ISDIR(st.st_mode) ? "dir" : "file", (unsigned)(st.st_mode & 07777), rel);
                    if (S_ISDIR(st.st_mode))
                        print_tree(rel);
                }
            }
        }
        free(names[i]);
    }
    free(names);
}

int main(int argc, char** argv)
{
    char exe[PATH_MAX] = "";
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[len > 0 ? len : 0] = '\0';
    strcpy(base, exe);
    char* slash = strrchr(base, '/');
    if (slash)
        *slash = '\0';

    const char* actions = getenv("PROBE");
    char* list = strdup(actions ? actions : "");
    for (char* action = strtok(list, ","); action; action = strtok(NULL, ",")) {
        if (strcmp(action, "args") == 0) {
            printf("argc=%d\n", argc);
            for (int i = 0; i < argc; ++i)
                printf("argv[%d]=%s\n", i, argv[i]);
        } else if (strcmp(action, "env") == 0) {
            for (char** e = environ; *e; ++e)
                if (strncmp(*e, "ZIRVEN_", 7) == 0)
                    printf("%s\n", *e);
        } else if (strcmp(action, "self") == 0) {
            printf("exe=%s\nppid=%ld\n", exe, (long)getppid());
        } else if (strcmp(action, "signals") == 0) {
            FILE* status = fopen("/proc/self/status", "r");
            char line[256];
            while (status && fgets(line, sizeof line, status))
                if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigCgt:", 7) == 0)
                    fputs(line, stdout);
            if (status)
                fclose(status);
        } else if (strcmp(action, "tree") == 0) {
            struct stat st;
            if (stat(base, &st) == 0)
                printf("dir %04o .\n", (unsigned)(st.st_mode & 07777));
            print_tree("");
        } else if (strcmp(action, "ignore-term") == 0) {
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
        } else if (strncmp(action, "term-exit:", 10) == 0) {
            term_exit_status = atoi(action + 10);
            signal(SIGINT, on_term);
            signal(SIGQUIT, on_term);
            signal(SIGTERM, on_term);
        } else if (strcmp(action, "ready") == 0) {
            const char* fd = getenv("PROBE_READY_FD");
            if (fd && write(atoi(fd), "ready\n", 6) != 6)
                return 99;
        } else if (strcmp(action, "pause") == 0) {
            fflush(stdout);
            for (;;)
                pause();
        } else if (strncmp(action, "raise:", 6) == 0) {
            fflush(stdout);
            signal(atoi(action + 6), SIG_DFL);
            raise(atoi(action + 6));
        } else if (strncmp(action, "exit:", 5) == 0) {
            fflush(stdout);
            return atoi(action + 5);
        }
        fflush(stdout);
    }
    return 0;
}
