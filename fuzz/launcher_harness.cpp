#include "launcher_harness.hpp"

#include "cleanup.h"
#include "directories.h"
#include "report.h"
#include "settings.h"
#include "state.h"
#include "payload_symbols.h"
#include "extract.h"
#include "kept_memory.h"
#include "payload_reader.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

// The launcher core refers to an embedded blob; a fuzz target hands its
// blobs to open_payload_reader_over and needs none of its own, and its
// settings to decode_settings.
extern "C" {
const unsigned char zirven_payload_blob[1] = {0};
const uint64_t zirven_payload_size = 0;
}

namespace {

constexpr size_t WRITE_QUOTA = 1u << 20;

std::jmp_buf run_start;
bool in_run = false;
int end_status = 0;
size_t written_in_run = 0;
int open_files[8];
int open_file_count = 0;
std::string scratch;

void remove_scratch()
{
    if (!scratch.empty())
        remove_directory_tree(scratch.c_str());
}

// True when path lies below the scratch directory without a ".." component
// and without passing through a symbolic link; the last component may be a
// link only when the call does not follow it.
bool confined(const char* path, bool follows_last)
{
    const std::string& root = zirven_fuzz::scratch_directory();
    if (strncmp(path, root.c_str(), root.size()) != 0 || (path[root.size()] != '/' && path[root.size()] != '\0'))
        return false;
    std::string walked = root;
    const char* p = path + root.size();
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* end = strchrnul(p, '/');
        std::string component(p, end);
        p = end;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return false;
        walked += "/" + component;
        bool last = strspn(p, "/") == strlen(p);
        struct stat status;
        if ((!last || follows_last) && lstat(walked.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return false;
    }
    return true;
}

bool refuse_outside(const char* path, bool follows_last)
{
    if (!in_run || confined(path, follows_last))
        return false;
    errno = EACCES;
    return true;
}

void release_run()
{
    for (int i = 0; i < open_file_count; ++i)
        close(open_files[i]);
    open_file_count = 0;
    LauncherState& s = launcher_state;
    for (int32_t i = 0; i < s.created_dir_count && i < REGISTRY_SLOTS; ++i)
        if (!kept_in_arena(s.created_dirs[i])) // the heap's, once the arena is full
            free(s.created_dirs[i]);
    if (s.decoder != nullptr)
        close_payload_reader();
    remove_directory_tree(s.extraction_dir);
    memset(&s, 0, sizeof s);
}

} // namespace

void fuzzing_end_of_run(int status)
{
    if (!in_run)
        abort(); // a fatal end outside the code under test
    end_status = status;
    longjmp(run_start, 1);
}

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
ssize_t __real_write(int fd, const void* data, size_t count);
int __real_mkdir(const char* path, mode_t mode);
int __real_symlink(const char* target, const char* path);
int __real_unlink(const char* path);

bool is_open_file(int fd)
{
    for (int i = 0; i < open_file_count; ++i)
        if (open_files[i] == fd)
            return true;
    return false;
}

// The files that the core creates: confined, and tracked so that a fatal end
// does not leak their descriptors. The directories it lists are opened with
// O_DIRECTORY and not tracked: the core closes them on every path.
int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    bool creates = (flags & O_CREAT) != 0;
    if (creates && refuse_outside(path, true))
        return -1;
    int fd = __real_open(path, flags, mode);
    if (in_run && creates && fd >= 0) {
        if (open_file_count == static_cast<int>(sizeof open_files / sizeof open_files[0]))
            abort(); // the launcher writes one file at a time
        open_files[open_file_count++] = fd;
    }
    return fd;
}

int __wrap_close(int fd)
{
    for (int i = 0; i < open_file_count; ++i)
        if (open_files[i] == fd)
            open_files[i] = open_files[--open_file_count];
    return __real_close(fd);
}

ssize_t __wrap_write(int fd, const void* data, size_t count)
{
    if (in_run && is_open_file(fd)) {
        if (written_in_run + count > WRITE_QUOTA) {
            errno = ENOSPC;
            return -1;
        }
        written_in_run += count;
    }
    return __real_write(fd, data, count);
}

int __wrap_mkdir(const char* path, mode_t mode)
{
    return refuse_outside(path, false) ? -1 : __real_mkdir(path, mode);
}

int __wrap_symlink(const char* target, const char* path)
{
    return refuse_outside(path, false) ? -1 : __real_symlink(target, path);
}

int __wrap_unlink(const char* path)
{
    return refuse_outside(path, false) ? -1 : __real_unlink(path);
}
}

namespace zirven_fuzz {

const char* scratch_directory()
{
    if (scratch.empty()) {
        const char* temp = getenv("TMPDIR");
        std::string pattern = std::string(temp != nullptr && temp[0] != '\0' ? temp : "/tmp") + "/zirven-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        char* real = realpath(pattern.c_str(), nullptr);
        if (real == nullptr) {
            perror("realpath");
            abort();
        }
        scratch = real;
        free(real);
        atexit(remove_scratch);
    }
    return scratch.c_str();
}

RunEnd extract_blob(const unsigned char* blob, size_t size, const char* settings)
{
    static const char template_settings[zirven::SETTINGS_SIZE] = {};
    LauncherState& s = launcher_state;
    std::string dir = std::string(scratch_directory()) + "/onefile";
    memset(&s, 0, sizeof s);
    s.settings = decode_settings(settings != nullptr ? settings : template_settings);
    memcpy(s.extraction_dir, dir.c_str(), dir.size() + 1);
    written_in_run = 0;

    // Set before setjmp and not changed afterwards: they survive the longjmp.
    RunEnd end;
    in_run = true;
    if (setjmp(run_start) == 0) {
        open_payload_reader_over(blob, size);
        while (extract_next_entry()) {
        }
        close_payload_reader();
        in_run = false;
    } else {
        in_run = false;
        end.fatal = true;
        end.status = end_status;
    }
    release_run();
    // Each run needs a new extraction directory, and the launcher's own
    // removal must have taken away whatever the run wrote.
    if (access(dir.c_str(), F_OK) == 0 || errno != ENOENT)
        abort();
    return end;
}

} // namespace zirven_fuzz
