// The path redirection of a bundle: a shared library that every bundled
// executable needs before any other, so that its definitions of the C
// library's path functions are the ones that the program and all of its
// libraries and plugins bind to. A path that the bundle's table names, or
// one below it, is handed on as the same path inside the directory the
// bundle runs from; every other path is handed on as it came. The program,
// its plugins (dlopen), its helpers (execve, posix_spawn) and its data thus
// come from the bundle, while machine programs that it starts load nothing
// of this and see the machine as it is.
//
// Restricted C++ as the launcher's: no C++ library, no exceptions. It runs
// inside programs linked against glibc of any age since 2.17: every symbol
// it takes from the C library is bound to the version that glibc's first
// release for the machine defined (dlsym among them, which lived in libdl
// before 2.34, hence libdl.so.2 among its needs), and the next definition
// of each path function is looked up by name at its first call.
//
// Not seen: calls that the C library makes inside itself (its locale,
// gconv and name service files, which a bundle's glibc keeps apart by
// other means), the loader's own opens (DT_RPATH leads them into the
// bundle), and system calls made directly.
#include "zirven/format.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ZIRVEN_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define ZIRVEN_GLIBC_BASE "GLIBC_2.17"
#else
#error "a machine without a profile"
#endif
__asm__(".symver dlsym,dlsym@" ZIRVEN_GLIBC_BASE);
__asm__(".symver dl_iterate_phdr,dl_iterate_phdr@" ZIRVEN_GLIBC_BASE);
__asm__(".symver syscall,syscall@" ZIRVEN_GLIBC_BASE);
__asm__(".symver __errno_location,__errno_location@" ZIRVEN_GLIBC_BASE);
__asm__(".symver environ,environ@" ZIRVEN_GLIBC_BASE);

// Entry points that glibc's headers no longer declare: programs built
// against glibc before 2.33 call them for stat and its kin.
extern "C" {
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
char* __realpath_chk(const char*, char*, size_t);
int euidaccess(const char*, int);
int eaccess(const char*, int);
int execvpe(const char*, char* const[], char* const[]);
char* canonicalize_file_name(const char*);
void* dlmopen(Lmid_t, const char*, int);
}

namespace {

using zirven::PATH_SIZE_MAX;
using zirven::REDIRECT_LIBRARY_ENTRY;
using zirven::REDIRECT_TABLE_ENTRY;
using zirven::REDIRECT_TABLE_MAX;

// --- Text, without a C library's help ---------------------------------------

size_t text_length(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

bool has_slash(const char* text)
{
    for (; *text != '\0'; ++text)
        if (*text == '/')
            return true;
    return false;
}

// Whether text begins with the length bytes of prefix followed by '/' or its end.
bool at_or_below(const char* text, const char* prefix, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] != prefix[i])
            return false;
    return text[length] == '\0' || text[length] == '/';
}

void write_error(const char* first, const char* second)
{
    const char* parts[] = {"zirven: ", first, second, "\n"};
    for (const char* part : parts)
        syscall(SYS_write, 2, part, text_length(part));
}

// --- The table ----------------------------------------------------------------

struct Redirection {
    int state;  // 0 unread, 1 being read, 2 ready
    char root[PATH_SIZE_MAX];  // the directory the bundle runs from, no '/' at its end
    size_t root_length;
    char table[REDIRECT_TABLE_MAX + 1];
    size_t table_length;
};

Redirection redirection;

int find_own_object(struct dl_phdr_info* info, size_t, void* found)
{
    const auto own = reinterpret_cast<ElfW(Addr)>(&redirection);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && own >= start && own - start < segment.p_memsz) {
            *static_cast<const char**>(found) = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

// Writes the plain form of the absolute path into out (PATH_SIZE_MAX
// bytes): no "//", no "." component, each ".." taking away the component
// before it, a '/' at the end kept (it asks for a directory). Returns false
// when it does not fit.
bool plain_path(const char* path, char* out)
{
    size_t length = 0;
    const char* at = path;
    while (*at != '\0') {
        while (*at == '/')
            ++at;
        const char* end = at;
        while (*end != '\0' && *end != '/')
            ++end;
        const size_t part = static_cast<size_t>(end - at);
        if (part == 0 || (part == 1 && at[0] == '.')) {
        } else if (part == 2 && at[0] == '.' && at[1] == '.') {
            while (length > 0 && out[length] != '/')
                --length;
            if (length > 0 || out[0] == '/')
                out[length] = '\0';
        } else {
            if (length + 1 + part >= PATH_SIZE_MAX)
                return false;
            out[length++] = '/';
            for (size_t i = 0; i < part; ++i)
                out[length++] = at[i];
        }
        at = end;
    }
    if (length == 0)
        out[length++] = '/';
    else if (at > path && at[-1] == '/' && length + 1 < PATH_SIZE_MAX)
        out[length++] = '/';
    out[length] = '\0';
    return true;
}

// The kernel's name of the file at path, the links on the way resolved, in
// out (PATH_SIZE_MAX bytes): read back through a descriptor. The loader
// names this library by the path it opened, which passes through the links
// of the bundle's library directory that lead back to it
// (lib/glibc-hwcaps/x86-64-v4 is lib itself: docs/LIBRARY_LAYOUT.md), and
// those do not fold away as text. False when it cannot be read.
bool resolved_path(const char* path, char* out)
{
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    char link[32] = "/proc/self/fd/";
    size_t at = text_length(link);
    char digits[20];
    size_t count = 0;
    for (unsigned long value = static_cast<unsigned long>(fd); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0)
        link[at++] = digits[--count];
    link[at] = '\0';
    const long got = syscall(SYS_readlinkat, AT_FDCWD, link, out, PATH_SIZE_MAX - 1);
    syscall(SYS_close, fd);
    if (got <= 0 || got >= static_cast<long>(PATH_SIZE_MAX) - 1 || out[0] != '/')
        return false;
    out[got] = '\0';
    return true;
}

// The bundle's directory, from this library's own path in it, and the
// table beside it.
void read_table()
{
    const char* own = nullptr;
    dl_iterate_phdr(find_own_object, &own);
    char resolved[PATH_SIZE_MAX];
    if (own != nullptr && own[0] == '/' && resolved_path(own, resolved))
        own = resolved;
    char plain[PATH_SIZE_MAX];
    if (own == nullptr || own[0] != '/' || !plain_path(own, plain)) {
        write_error("cannot tell where the bundle lies from the library's path ", own != nullptr ? own : "(none)");
        return;
    }
    const size_t length = text_length(plain);
    const size_t entry = text_length(REDIRECT_LIBRARY_ENTRY);
    if (length <= entry + 1 || plain[length - entry - 1] != '/' ||
        !at_or_below(plain + length - entry, REDIRECT_LIBRARY_ENTRY, entry)) {
        write_error("the redirection library lies outside a bundle: ", plain);
        return;
    }
    redirection.root_length = length - entry - 1;
    for (size_t i = 0; i < redirection.root_length; ++i)
        redirection.root[i] = plain[i];
    redirection.root[redirection.root_length] = '\0';

    char path[PATH_SIZE_MAX];
    const size_t table_entry = text_length(REDIRECT_TABLE_ENTRY);
    if (redirection.root_length + 1 + table_entry >= PATH_SIZE_MAX)
        return;
    for (size_t i = 0; i < redirection.root_length; ++i)
        path[i] = redirection.root[i];
    path[redirection.root_length] = '/';
    for (size_t i = 0; i <= table_entry; ++i)
        path[redirection.root_length + 1 + i] = REDIRECT_TABLE_ENTRY[i];
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        write_error("cannot open the bundle's table of carried paths ", path);
        return;
    }
    size_t filled = 0;
    for (;;) {
        const long got = syscall(SYS_read, fd, redirection.table + filled, REDIRECT_TABLE_MAX + 1 - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
        if (filled > REDIRECT_TABLE_MAX)
            break;
    }
    syscall(SYS_close, fd);
    if (filled > REDIRECT_TABLE_MAX || (filled > 0 && redirection.table[filled - 1] != '\n')) {
        write_error("the bundle's table of carried paths is damaged: ", path);
        return;
    }
    redirection.table_length = filled;
}

// Once per process, whichever thread comes first; the others wait for it.
void make_ready()
{
    if (__atomic_load_n(&redirection.state, __ATOMIC_ACQUIRE) == 2)
        return;
    int unread = 0;
    if (__atomic_compare_exchange_n(&redirection.state, &unread, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        const int saved = errno;
        read_table();
        errno = saved;
        __atomic_store_n(&redirection.state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&redirection.state, __ATOMIC_ACQUIRE) != 2)
        syscall(SYS_sched_yield);
}

__attribute__((constructor)) void read_table_at_start()
{
    make_ready();
}

// The path to hand on for path: path itself when the table names neither
// it nor a directory above it (relative paths included), else its copy in
// the bundle, written into buffer (PATH_SIZE_MAX bytes). Nothing, with
// errno ENAMETOOLONG, when that copy's path would be too long: the
// machine's file is never taken for the bundle's.
const char* redirect(const char* path, char* buffer)
{
    if (path == nullptr || path[0] != '/')
        return path;
    make_ready();
    if (redirection.table_length == 0 || at_or_below(path, redirection.root, redirection.root_length))
        return path;
    char plain[PATH_SIZE_MAX];
    if (!plain_path(path, plain))
        return path;
    const char* line = redirection.table;
    const char* const end = redirection.table + redirection.table_length;
    bool carried = false;
    bool fallback = false;
    while (line < end && !carried) {
        const char* stop = line;
        while (*stop != '\n')
            ++stop;
        fallback = *line == zirven::REDIRECT_FALLBACK_MARK;
        const char* entry = fallback ? line + 1 : line;
        carried = at_or_below(plain, entry, static_cast<size_t>(stop - entry));
        line = stop + 1;
    }
    if (!carried)
        return path;
    if (fallback) {
        struct stat status;
        const int saved = errno;
        const bool machine_has_it = syscall(SYS_newfstatat, AT_FDCWD, plain, &status, 0) == 0;
        errno = saved;
        if (machine_has_it)
            return path;
    }
    const size_t length = text_length(plain);
    if (redirection.root_length + length >= PATH_SIZE_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    for (size_t i = 0; i < redirection.root_length; ++i)
        buffer[i] = redirection.root[i];
    for (size_t i = 0; i <= length; ++i)
        buffer[redirection.root_length + i] = plain[i];
    return buffer;
}

// --- The next definitions ------------------------------------------------------

// The definition that the C library (or whatever follows this library)
// gives name, looked up once; nothing when there is none, as for the entry
// points that one glibc has and another has not.
void* next_definition(void** slot, const char* name)
{
    void* found = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, found, __ATOMIC_RELAXED);
    }
    return found;
}

#define NEXT(name)                                                                                                   \
    ([]() {                                                                                                          \
        static void* slot;                                                                                           \
        return reinterpret_cast<decltype(&name)>(next_definition(&slot, #name));                                     \
    }())

// Calls the next definition of name with the redirected path in place of
// the argument path; failure is what the call returns when it fails.
#define FORWARD(name, failure, path, ...)                                                                            \
    do {                                                                                                             \
        char buffer_[PATH_SIZE_MAX];                                                                                 \
        const char* redirected_ = redirect(path, buffer_);                                                           \
        auto next_ = NEXT(name);                                                                                     \
        if (redirected_ == nullptr)                                                                                  \
            return failure;                                                                                          \
        if (next_ == nullptr) {                                                                                      \
            errno = ENOSYS;                                                                                          \
            return failure;                                                                                          \
        }                                                                                                            \
        return next_(__VA_ARGS__);                                                                                   \
    } while (false)

#define P redirected_

// The environment for a program about to start: envp itself, unless its
// PATH names a carried directory (git puts its helpers' directory first, and
// the shell it starts must find them there): then a copy of envp in array
// (count + 1 entries, count those of envp) whose PATH names the bundle's
// copies of those directories instead, written into text (size bytes). A
// PATH too long for text, or a bundle directory that holds ':', leaves
// it as it is.
char* const* with_bundle_path(char* const* envp, char** array, size_t count, char* text, size_t size)
{
    size_t at = count;
    for (size_t i = 0; i < count; ++i)
        if (envp[i][0] == 'P' && envp[i][1] == 'A' && envp[i][2] == 'T' && envp[i][3] == 'H' && envp[i][4] == '=')
            at = i;
    // A bundle directory with ':' in it would split the list: PATH then
    // stays as it came.
    if (at == count)
        return envp;
    for (size_t i = 0; i < redirection.root_length; ++i)
        if (redirection.root[i] == ':')
            return envp;
    const char* list = envp[at] + 5;
    size_t length = 0;
    bool changed = false;
    const char prefix[] = "PATH=";
    for (size_t i = 0; i < 5; ++i)
        text[length++] = prefix[i];
    for (const char* entry = list;;) {
        const char* stop = entry;
        while (*stop != '\0' && *stop != ':')
            ++stop;
        char plain[PATH_SIZE_MAX];
        char buffer[PATH_SIZE_MAX];
        const size_t entry_length = static_cast<size_t>(stop - entry);
        const char* handed = nullptr;
        if (entry_length > 0 && entry_length < PATH_SIZE_MAX) {
            for (size_t i = 0; i < entry_length; ++i)
                plain[i] = entry[i];
            plain[entry_length] = '\0';
            handed = redirect(plain, buffer);
        }
        const char* copy = handed != nullptr && handed != plain ? handed : entry;
        const size_t copy_length = copy == entry ? entry_length : text_length(copy);
        changed = changed || copy != entry;
        if (length + copy_length + 2 > size)
            return envp;
        for (size_t i = 0; i < copy_length; ++i)
            text[length++] = copy[i];
        if (*stop == '\0')
            break;
        text[length++] = ':';
        entry = stop + 1;
    }
    text[length] = '\0';
    if (!changed)
        return envp;
    for (size_t i = 0; i < count; ++i)
        array[i] = envp[i];
    array[at] = text;
    array[count] = nullptr;
    return array;
}

size_t entries_of(char* const* envp)
{
    size_t count = 0;
    while (envp != nullptr && envp[count] != nullptr)
        ++count;
    return count;
}

// The room for a PATH that with_bundle_path writes.
constexpr size_t SEARCH_LIST_MAX = 8192;

// Declares environment: envp prepared for a program about to start (its
// PATH), in arrays of the caller's frame.
#define PREPARE_ENVIRONMENT(environment, envp)                                 \
    const size_t count_ = entries_of(envp);                                    \
    char* array_[count_ + 1];                                                  \
    char path_text_[SEARCH_LIST_MAX];                                          \
    char* const* environment = with_bundle_path(envp, array_, count_, path_text_, sizeof path_text_)

bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_argument(int flags, va_list arguments)
{
    return takes_mode(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

// The program search list: PATH, or "/bin:/usr/bin" where it is not set,
// as the C library has it.
const char* search_list()
{
    for (char* const* variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const char* text = *variable;
        if (text[0] == 'P' && text[1] == 'A' && text[2] == 'T' && text[3] == 'H' && text[4] == '=')
            return text + 5;
    }
    return "/bin:/usr/bin";
}

// The mode that open's variadic argument holds when flags ask for one
// (va_start must stand in the variadic function itself).
#define TAKE_MODE(flags, mode)                                                                                       \
    mode_t mode = 0;                                                                                                 \
    do {                                                                                                             \
        va_list arguments_;                                                                                          \
        va_start(arguments_, flags);                                                                                 \
        mode = mode_argument(flags, arguments_);                                                                     \
        va_end(arguments_);                                                                                          \
    } while (false)

// execvp's search: each directory of PATH in turn ("/bin:/usr/bin" when it
// is not set), the first that has the file wins, each candidate redirected
// as any other path; a file that the kernel cannot start is run by /bin/sh.
int exec_searched(const char* file, char* const argv[], char* const envp[]);

} // namespace

extern "C" {

// --- Opening --------------------------------------------------------------------

int open(const char* path, int flags, ...)
{
    TAKE_MODE(flags, mode);
    FORWARD(open, -1, path, P, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    TAKE_MODE(flags, mode);
    FORWARD(open64, -1, path, P, flags, mode);
}

int openat(int directory, const char* path, int flags, ...)
{
    TAKE_MODE(flags, mode);
    FORWARD(openat, -1, path, directory, P, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...)
{
    TAKE_MODE(flags, mode);
    FORWARD(openat64, -1, path, directory, P, flags, mode);
}

int __open_2(const char* path, int flags) { FORWARD(__open_2, -1, path, P, flags); }
int __open64_2(const char* path, int flags) { FORWARD(__open64_2, -1, path, P, flags); }
int __openat_2(int directory, const char* path, int flags) { FORWARD(__openat_2, -1, path, directory, P, flags); }
int __openat64_2(int directory, const char* path, int flags)
{
    FORWARD(__openat64_2, -1, path, directory, P, flags);
}
int creat(const char* path, mode_t mode) { FORWARD(creat, -1, path, P, mode); }
int creat64(const char* path, mode_t mode) { FORWARD(creat64, -1, path, P, mode); }

FILE* fopen(const char* path, const char* how) { FORWARD(fopen, nullptr, path, P, how); }
FILE* fopen64(const char* path, const char* how) { FORWARD(fopen64, nullptr, path, P, how); }
FILE* freopen(const char* path, const char* how, FILE* stream) { FORWARD(freopen, nullptr, path, P, how, stream); }
FILE* freopen64(const char* path, const char* how, FILE* stream)
{
    FORWARD(freopen64, nullptr, path, P, how, stream);
}

DIR* opendir(const char* path) { FORWARD(opendir, nullptr, path, P); }

int scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*order)(const struct dirent**, const struct dirent**))
{
    FORWARD(scandir, -1, path, P, list, filter, order);
}

int scandir64(const char* path, struct dirent64*** list, int (*filter)(const struct dirent64*),
              int (*order)(const struct dirent64**, const struct dirent64**))
{
    FORWARD(scandir64, -1, path, P, list, filter, order);
}

// --- Asking about a file ------------------------------------------------------------

int stat(const char* path, struct stat* status) { FORWARD(stat, -1, path, P, status); }
int stat64(const char* path, struct stat64* status) { FORWARD(stat64, -1, path, P, status); }
int lstat(const char* path, struct stat* status) { FORWARD(lstat, -1, path, P, status); }
int lstat64(const char* path, struct stat64* status) { FORWARD(lstat64, -1, path, P, status); }
int fstatat(int directory, const char* path, struct stat* status, int flags)
{
    FORWARD(fstatat, -1, path, directory, P, status, flags);
}
int fstatat64(int directory, const char* path, struct stat64* status, int flags)
{
    FORWARD(fstatat64, -1, path, directory, P, status, flags);
}
int statx(int directory, const char* path, int flags, unsigned mask, struct statx* status)
{
    FORWARD(statx, -1, path, directory, P, flags, mask, status);
}
int __xstat(int version, const char* path, struct stat* status) { FORWARD(__xstat, -1, path, version, P, status); }
int __xstat64(int version, const char* path, struct stat64* status)
{
    FORWARD(__xstat64, -1, path, version, P, status);
}
int __lxstat(int version, const char* path, struct stat* status) { FORWARD(__lxstat, -1, path, version, P, status); }
int __lxstat64(int version, const char* path, struct stat64* status)
{
    FORWARD(__lxstat64, -1, path, version, P, status);
}
int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags)
{
    FORWARD(__fxstatat, -1, path, version, directory, P, status, flags);
}
int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags)
{
    FORWARD(__fxstatat64, -1, path, version, directory, P, status, flags);
}

int access(const char* path, int how) { FORWARD(access, -1, path, P, how); }
int faccessat(int directory, const char* path, int how, int flags)
{
    FORWARD(faccessat, -1, path, directory, P, how, flags);
}
int euidaccess(const char* path, int how) { FORWARD(euidaccess, -1, path, P, how); }
int eaccess(const char* path, int how) { FORWARD(eaccess, -1, path, P, how); }

ssize_t readlink(const char* path, char* target, size_t size) { FORWARD(readlink, -1, path, P, target, size); }
ssize_t readlinkat(int directory, const char* path, char* target, size_t size)
{
    FORWARD(readlinkat, -1, path, directory, P, target, size);
}

char* realpath(const char* path, char* resolved) { FORWARD(realpath, nullptr, path, P, resolved); }
char* __realpath_chk(const char* path, char* resolved, size_t size)
{
    FORWARD(__realpath_chk, nullptr, path, P, resolved, size);
}
char* canonicalize_file_name(const char* path) { FORWARD(canonicalize_file_name, nullptr, path, P); }

int chdir(const char* path) { FORWARD(chdir, -1, path, P); }

// --- Loading ------------------------------------------------------------------------

// A name without '/' goes on untouched, and as a tail call, so that the
// loader still sees the caller's return address, whose DT_RPATH it searches.
__attribute__((noinline)) void* dlopen_redirected(const char* path, int flags)
{
    FORWARD(dlopen, nullptr, path, P, flags);
}

void* dlopen(const char* path, int flags)
{
    if (path == nullptr || path[0] != '/')
        return NEXT(dlopen)(path, flags);
    return dlopen_redirected(path, flags);
}

__attribute__((noinline)) void* dlmopen_redirected(Lmid_t space, const char* path, int flags)
{
    FORWARD(dlmopen, nullptr, path, space, P, flags);
}

void* dlmopen(Lmid_t space, const char* path, int flags)
{
    if (path == nullptr || path[0] != '/')
        return NEXT(dlmopen)(space, path, flags);
    return dlmopen_redirected(space, path, flags);
}

// --- Starting programs ----------------------------------------------------------

int execve(const char* path, char* const argv[], char* const envp[])
{
    PREPARE_ENVIRONMENT(environment, envp);
    FORWARD(execve, -1, path, P, argv, environment);
}

int execv(const char* path, char* const argv[])
{
    return execve(path, argv, environ);
}

int execvpe(const char* file, char* const argv[], char* const envp[])
{
    return exec_searched(file, argv, envp);
}

int execvp(const char* file, char* const argv[])
{
    return exec_searched(file, argv, environ);
}

} // extern "C"

namespace {

// The arguments of an execl-like call after first, up to its NULL, and (when
// with_environment) the environment after that, collected into argv.
#define COLLECT_ARGUMENTS(first, with_environment)                                                                   \
    size_t count_ = 1;                                                                                               \
    {                                                                                                                \
        va_list counting;                                                                                            \
        va_start(counting, first);                                                                                   \
        while (va_arg(counting, char*) != nullptr)                                                                   \
            ++count_;                                                                                                \
        va_end(counting);                                                                                            \
    }                                                                                                                \
    char* argv[count_ + 1];                                                                                          \
    char* const* envp_ = environ;                                                                                    \
    {                                                                                                                \
        va_list taking;                                                                                              \
        va_start(taking, first);                                                                                     \
        argv[0] = const_cast<char*>(first);                                                                          \
        for (size_t i = 1; i <= count_; ++i)                                                                         \
            argv[i] = i < count_ ? va_arg(taking, char*) : (va_arg(taking, char*), nullptr);                        \
        if (with_environment)                                                                                        \
            envp_ = va_arg(taking, char* const*);                                                                    \
        va_end(taking);                                                                                              \
    }

int exec_searched(const char* file, char* const argv[], char* const envp[])
{
    if (file == nullptr || file[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (has_slash(file))
        return execve(file, argv, envp);
    const char* list = search_list();
    const size_t name_length = text_length(file);
    bool denied = false;
    for (const char* at = list;;) {
        const char* stop = at;
        while (*stop != '\0' && *stop != ':')
            ++stop;
        char candidate[PATH_SIZE_MAX];
        size_t length = static_cast<size_t>(stop - at);
        if (length == 0)
            candidate[length++] = '.';  // an empty entry is the working directory
        else
            for (size_t i = 0; i < length && i < PATH_SIZE_MAX; ++i)
                candidate[i] = at[i];
        if (length + 1 + name_length < PATH_SIZE_MAX) {
            candidate[length++] = '/';
            for (size_t i = 0; i <= name_length; ++i)
                candidate[length + i] = file[i];
            execve(candidate, argv, envp);
            switch (errno) {
            case EACCES:
                denied = true;
                break;
            case ENOEXEC: {
                size_t count = 0;
                while (argv[count] != nullptr)
                    ++count;
                char* shell_argv[count + 2];
                shell_argv[0] = const_cast<char*>("/bin/sh");
                shell_argv[1] = candidate;
                for (size_t i = 1; i <= count; ++i)
                    shell_argv[i + 1] = argv[i];
                execve(shell_argv[0], shell_argv, envp);
                return -1;
            }
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
            case ENAMETOOLONG:
                break;
            default:
                return -1;
            }
        }
        if (*stop == '\0')
            break;
        at = stop + 1;
    }
    errno = denied ? EACCES : ENOENT;
    return -1;
}

} // namespace

extern "C" {

int execl(const char* path, const char* first, ...)
{
    COLLECT_ARGUMENTS(first, false);
    return execve(path, argv, envp_);
}

int execle(const char* path, const char* first, ...)
{
    COLLECT_ARGUMENTS(first, true);
    return execve(path, argv, envp_);
}

int execlp(const char* file, const char* first, ...)
{
    COLLECT_ARGUMENTS(first, false);
    return exec_searched(file, argv, envp_);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    char buffer[PATH_SIZE_MAX];
    const char* redirected = redirect(path, buffer);
    auto next = NEXT(posix_spawn);
    if (redirected == nullptr)
        return ENAMETOOLONG;
    if (next == nullptr)
        return ENOSYS;
    PREPARE_ENVIRONMENT(environment, envp);
    return next(pid, redirected, actions, attributes, argv, environment);
}

// The first directory of PATH whose candidate may be executed (after
// redirection) is spawned; when none may, the C library's own search gives
// the error.
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    auto next = NEXT(posix_spawnp);
    if (next == nullptr)
        return ENOSYS;
    if (file[0] == '\0')
        return next(pid, file, actions, attributes, argv, envp);
    if (has_slash(file))
        return posix_spawn(pid, file, actions, attributes, argv, envp);
    const char* list = search_list();
    const size_t name_length = text_length(file);
    for (const char* at = list;;) {
        const char* stop = at;
        while (*stop != '\0' && *stop != ':')
            ++stop;
        const size_t length = static_cast<size_t>(stop - at);
        if (length > 0 && at[0] == '/' && length + 1 + name_length < PATH_SIZE_MAX) {
            char candidate[PATH_SIZE_MAX];
            for (size_t i = 0; i < length; ++i)
                candidate[i] = at[i];
            candidate[length] = '/';
            for (size_t i = 0; i <= name_length; ++i)
                candidate[length + 1 + i] = file[i];
            char buffer[PATH_SIZE_MAX];
            const char* redirected = redirect(candidate, buffer);
            if (redirected != nullptr && syscall(SYS_faccessat, AT_FDCWD, redirected, X_OK) == 0)
                return posix_spawn(pid, candidate, actions, attributes, argv, envp);
        }
        if (*stop == '\0')
            break;
        at = stop + 1;
    }
    PREPARE_ENVIRONMENT(environment, envp);
    return next(pid, file, actions, attributes, argv, environment);
}

} // extern "C"
