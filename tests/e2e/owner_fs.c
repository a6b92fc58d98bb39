/* A read-only FUSE file system that shows the tree of a source directory with
   every file owned by a user of its caller's choosing, as an attacker's
   bindfs --force-user would: the owners that fstat reports on a FUSE mount
   are whatever its daemon says.

   owner_fs SOURCE UID GID MOUNTPOINT: mounts (allow_other) and serves in the
   foreground; writes "ready\n" to the descriptor in PROBE_READY_FD once the
   kernel has handed the mount over, and unmounts on SIGTERM. */
#define FUSE_USE_VERSION 26
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* source;
static uid_t owner;
static gid_t group;

static int in_source(char out[PATH_MAX], const char* path)
{
    return snprintf(out, PATH_MAX, "%s%s", source, path) < PATH_MAX ? 0 : -ENAMETOOLONG;
}

static int fs_getattr(const char* path, struct stat* status)
{
    char real[PATH_MAX];
    if (in_source(real, path) != 0 || lstat(real, status) != 0)
        return -errno;
    status->st_uid = owner;
    status->st_gid = group;
    return 0;
}

static int fs_readlink(const char* path, char* buffer, size_t size)
{
    char real[PATH_MAX];
    if (in_source(real, path) != 0)
        return -ENAMETOOLONG;
    ssize_t length = readlink(real, buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* info)
{
    (void)offset;
    (void)info;
    char real[PATH_MAX];
    if (in_source(real, path) != 0)
        return -ENAMETOOLONG;
    DIR* directory = opendir(real);
    if (directory == NULL)
        return -errno;
    for (struct dirent* entry; (entry = readdir(directory)) != NULL;)
        fill(buffer, entry->d_name, NULL, 0);
    closedir(directory);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* info)
{
    char real[PATH_MAX];
    if (in_source(real, path) != 0)
        return -ENAMETOOLONG;
    int fd = open(real, O_RDONLY);
    if (fd < 0)
        return -errno;
    info->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* info)
{
    (void)path;
    ssize_t got = pread((int)info->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int fs_release(const char* path, struct fuse_file_info* info)
{
    (void)path;
    close((int)info->fh);
    return 0;
}

static void* fs_init(struct fuse_conn_info* connection)
{
    (void)connection;
    const char* ready = getenv("PROBE_READY_FD");
    if (ready != NULL && write(atoi(ready), "ready\n", 6) != 6)
        perror("owner_fs: ready");
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: owner_fs SOURCE UID GID MOUNTPOINT\n");
        return 2;
    }
    source = argv[1];
    owner = (uid_t)strtoul(argv[2], NULL, 10);
    group = (gid_t)strtoul(argv[3], NULL, 10);
    static struct fuse_operations operations = {
        .getattr = fs_getattr,
        .readlink = fs_readlink,
        .readdir = fs_readdir,
        .open = fs_open,
        .read = fs_read,
        .release = fs_release,
        .init = fs_init,
    };
    char* fuse_argv[] = {argv[0], argv[4], "-f", "-s", "-o", "allow_other,default_permissions", NULL};
    return fuse_main(6, fuse_argv, &operations, NULL);
}
