#include "owned_walk.h"

#include "retry.h"
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zirven/format.h>

namespace {

// Whether the object open at fd, whose status is status, lies on FUSE. A
// file system found not to be FUSE is remembered by its device number:
// every object on one mount reports the mount's number, which no other
// mount shares while it stays mounted, so a walk asks once per file system
// crossed. Forgotten at the start of every walk from "/": a number freed by
// an unmount may be given to a later mount, and a walk is as short as the
// time between the check and the use that the rule already relies on.
bool on_fuse(int fd, const struct stat& status)
{
    LauncherState& s = launcher_state;
    for (int i = 0; i < s.trusted_device_count; ++i)
        if (s.trusted_devices[i] == status.st_dev)
            return false;
    struct statfs file_system;
    if (fstatfs(fd, &file_system) != 0)
        return true; // unknown counts as untrusted
    if (static_cast<unsigned long>(file_system.f_type) == zirven::FUSE_FILE_SYSTEM_MAGIC)
        return true;
    if (s.trusted_device_count < TRUSTED_DEVICE_SLOTS)
        s.trusted_devices[s.trusted_device_count++] = status.st_dev;
    return false;
}

// Records why a component was refused; Found::refused.
Found refused_because(const char* why, int error)
{
    launcher_state.walk_fault = why;
    launcher_state.walk_error = error;
    return Found::refused;
}

} // namespace

Found judge_component(int fd, Owners owners, struct stat& status)
{
    if (fstat(fd, &status) != 0)
        return refused_because(nullptr, errno);
    if (S_ISLNK(status.st_mode))
        return refused_because("is a symbolic link", 0);
    const uid_t user = launcher_state.user;
    if (status.st_uid != user && !(owners == Owners::user_or_root && status.st_uid == 0))
        return refused_because("belongs to another user", 0);
    bool directory = S_ISDIR(status.st_mode);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        !(directory && (status.st_mode & S_ISVTX) != 0 && owners == Owners::user_or_root))
        return refused_because("is writable by other users", 0);
    if (on_fuse(fd, status))
        return refused_because("is on a FUSE file system, whose owners the kernel does not vouch for", 0);
    return directory ? Found::directory : Found::other;
}

Found open_component(const Component& at, const char* name, Owners owners, bool make, Component& next)
{
    int fd = retry_on_eintr([&] { return openat(at.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0 && errno == ENOENT && make && (mkdirat(at.fd, name, 0700) == 0 || errno == EEXIST))
        fd = retry_on_eintr([&] { return openat(at.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return errno == ENOENT ? Found::missing : refused_because(nullptr, errno);
    Found found = judge_component(fd, owners, next.status);
    if (found == Found::refused)
        close(fd);
    else
        next.fd = fd;
    return found;
}

const char* next_name(const char** cursor, const char* end, char (&name)[NAME_SIZE])
{
    for (;;) {
        const char* start = *cursor;
        while (start < end && *start == '/')
            ++start;
        const char* stop = start;
        while (stop < end && *stop != '\0' && *stop != '/')
            ++stop;
        *cursor = stop;
        const size_t length = static_cast<size_t>(stop - start);
        if (length == 0)
            return nullptr;
        if (length == 1 && start[0] == '.')
            continue;
        if (length >= NAME_SIZE) {
            name[0] = '\0';
            return start;
        }
        memcpy(name, start, length);
        name[length] = '\0';
        return start;
    }
}

bool open_walked_directory(const char* path, size_t length, bool make, Component& found)
{
    if (length == 0 || path[0] != '/' || length >= PATH_BUFFER_SIZE)
        return false;
    launcher_state.trusted_device_count = 0;
    Component at;
    // openat, not open: musl's open follows O_CLOEXEC with an fcntl of its
    // own, for kernels older than the flag.
    at.fd = retry_on_eintr([&] { return openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (at.fd < 0)
        return false;
    if (judge_component(at.fd, Owners::user_or_root, at.status) != Found::directory) {
        strcpy(launcher_state.walk_fault_path, "/");
        close(at.fd);
        return false;
    }
    const char* cursor = path + 1;
    const char* const end = path + length;
    char name[NAME_SIZE];
    while (next_name(&cursor, end, name) != nullptr) {
        Component next;
        Found step = name[0] == '\0'             ? refused_because(nullptr, ENAMETOOLONG)
                     : strcmp(name, "..") == 0 ? refused_because("is '..'", 0)
                                               : open_component(at, name, Owners::user_or_root, make, next);
        close(at.fd);
        if (step != Found::directory) {
            // The path up to the component at fault, for the caller's line.
            const size_t reached = static_cast<size_t>(cursor - path);
            memcpy(launcher_state.walk_fault_path, path, reached);
            launcher_state.walk_fault_path[reached] = '\0';
            if (step == Found::missing)
                refused_because(nullptr, ENOENT);
            else if (step == Found::other)
                refused_because("is not a directory", 0);
            if (step == Found::other)
                close(next.fd);
            return false;
        }
        at = next;
    }
    found = at;
    return true;
}
