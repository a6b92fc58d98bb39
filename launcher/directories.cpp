#include "directories.h"

#include "kept_memory.h"
#include "report.h"
#include "retry.h"
#include "state.h"

#include <dirent.h>
#include <stdint.h>
#include <sys/syscall.h>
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
    const size_t size = strlen(path) + 1;
    auto* copy = static_cast<char*>(keep_bytes(size));
    if (copy == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    memcpy(copy, path, size);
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

namespace {

// A directory's listing is read in steps of this many bytes, into a buffer
// on the stack of its own level of the removal.
constexpr size_t LISTING_STEP = 2048;

// The kernel's record of one directory entry, as getdents64 writes it.
struct ListedEntry {
    uint64_t inode;
    int64_t next_offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

} // namespace

int remove_directory_tree(const char* path)
{
    // O_NOFOLLOW: should a directory be swapped for a link after its lstat,
    // the open fails instead of entering the link's target. openat and
    // getdents64 rather than open and a DIR stream: musl adds an fcntl to
    // open with O_CLOEXEC and two more, and an allocation, to fdopendir.
    int fd = retry_on_eintr(
        [&] { return openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    alignas(8) char listing[LISTING_STEP];
    size_t path_length = strlen(path);
    int result = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, listing, sizeof listing);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result = got < 0 ? -1 : 0;
            break;
        }
        for (long at = 0; at < got && result == 0;) {
            const auto* entry = reinterpret_cast<const ListedEntry*>(listing + at);
            at += entry->length;
            const char* name = entry->name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // What the listing says is no directory goes at once, relative to
            // the open directory: no path to build and no status query per
            // file, which is most of the removal's cost for many small files.
            if (entry->type != DT_DIR && entry->type != DT_UNKNOWN) {
                if (unlinkat(fd, name, 0) != 0)
                    result = -1;
                continue;
            }
            size_t size = path_length + strlen(name) + 2;
            char* joined = static_cast<char*>(malloc(size));
            if (joined == nullptr)
                exit_with_message(MESSAGE_NO_MEMORY);
            snprintf(joined, size, "%s/%s", path, name);
            struct stat status;
            result = lstat(joined, &status);
            if (result == 0)
                result = S_ISDIR(status.st_mode) ? remove_directory_tree(joined) : unlink(joined);
            free(joined);
        }
        if (result != 0)
            break;
    }
    close(fd);
    if (result != 0)
        return -1;
    rmdir(path);
    return 0;
}
