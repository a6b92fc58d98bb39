#include "directories.h"

#include "report.h"
#include "retry.h"
#include "state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool ensure_directory(const char* path)
{
    LauncherState& s = launcher_state;
    // Newest first: entries come grouped by directory, so the parent of the
    // next file is nearly always the directory registered last, and every
    // comparison with an older one runs along the long common prefix.
    for (int32_t i = s.created_dir_count - 1; i >= 0; --i)
        if (strcmp(s.created_dirs[i], path) == 0)
            return true;
    if (strcmp(path, s.extraction_dir) == 0) {
        // The extraction directory must be one that this run made: an object
        // already standing under its name in a shared TMPDIR (a directory or
        // a link planted by someone who guessed the name) is never used.
        if (mkdir(path, 0700) != 0) {
            if (errno == EEXIST)
                exit_with_existing_directory();
            return false;
        }
    } else if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0)
        return false;
    register_made_directory(path);
    return true;
}

void register_made_directory(const char* path)
{
    LauncherState& s = launcher_state;
    if (s.created_dir_count == REGISTRY_SLOTS)
        return; // still made, only not remembered
    char* copy = strdup(path);
    if (copy == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    s.created_dirs[s.created_dir_count++] = copy;
}

namespace {

// path[0, length) is a path in a private buffer. Each level cuts the buffer
// at its own '/' and puts the '/' back before returning, so one buffer serves
// the whole climb: a deep path costs a small frame per level, not a 4 KiB copy.
void ensure_parent_of(char* path, size_t length)
{
    size_t slash = length;
    while (slash > 1 && path[slash - 1] != '/')
        --slash;
    if (slash <= 1)
        return; // a bare name, or an object right below the root
    size_t cut = slash - 1;
    path[cut] = '\0';
    if (!ensure_directory(path)) {
        ensure_parent_of(path, cut);
        ensure_directory(path); // the second attempt; its result shows later
    }
    path[cut] = '/';
}

} // namespace

void ensure_parent_directories(const char* path)
{
    PathBuffer copy;
    size_t length = strnlen(path, sizeof copy);
    if (length == sizeof copy)
        abort_on_broken_invariant(); // callers build their paths within a PathBuffer
    memcpy(copy, path, length + 1);
    ensure_parent_of(copy, length);
}

int remove_directory_tree(const char* path)
{
    // O_NOFOLLOW: should a directory be swapped for a link after its lstat,
    // the open fails instead of entering the link's target.
    int fd = retry_on_eintr([&] { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return -1;
    }
    size_t path_length = strlen(path);
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // What the listing says is no directory goes at once, relative to
        // the open directory: no path to build and no status query per file,
        // which is most of the removal's cost for many small files.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            if (unlinkat(fd, name, 0) != 0) {
                closedir(listing);
                return -1;
            }
            continue;
        }
        size_t size = path_length + strlen(name) + 2;
        char* joined = static_cast<char*>(malloc(size));
        if (joined == nullptr)
            exit_with_message(MESSAGE_NO_MEMORY);
        snprintf(joined, size, "%s/%s", path, name);
        struct stat status;
        int result = lstat(joined, &status);
        if (result == 0)
            result = S_ISDIR(status.st_mode) ? remove_directory_tree(joined) : unlink(joined);
        free(joined);
        if (result != 0) {
            closedir(listing);
            return -1;
        }
    }
    closedir(listing);
    rmdir(path);
    return 0;
}
