#include "zirven/commands/clean_command.hpp"

#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/archive/launcher_names.hpp"
#include "zirven/system/posix_io.hpp"
#include "zirven/system/trusted_path.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zirven {
namespace fs = std::filesystem;

namespace {

constexpr std::time_t SECONDS_PER_DAY = 24 * 60 * 60;

// A cached copy, and the staging directory that it was unpacked in, carries
// the launcher's mark: a regular file of the user's, made before any entry.
// The name alone would take a directory of the user's own, such as
// photos-0123456789abcdef, for a copy. A program may have taken the search
// permission away from its copy: the owner's is lent for the look, through
// a descriptor of the directory itself, and taken back when it shows no mark.
bool carries_copy_mark(const Fd& root, const std::string& name)
{
    const Fd directory(::openat(root.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory.valid() || ::fstat(directory.get(), &status) != 0 || status.st_uid != ::geteuid())
        return false;
    const std::string itself = "/proc/self/fd/" + std::to_string(directory.get());
    const bool lent = (status.st_mode & S_IXUSR) == 0 && ::chmod(itself.c_str(), (status.st_mode & 07777) | S_IXUSR) == 0;
    struct stat mark {};
    const bool marked = ::fstatat(directory.get(), CACHED_COPY_MARK, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(mark.st_mode) && mark.st_uid == ::geteuid();
    if (lent && !marked)
        ::chmod(itself.c_str(), status.st_mode & 07777);
    return marked;
}

bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> link_text(const std::string& path)
{
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// What the processes this user can inspect hold: executables, working
// directories, mapped files and open descriptors, as absolute paths.
std::vector<std::string> paths_in_use()
{
    std::vector<std::string> paths;
    auto add = [&](std::optional<std::string> path) {
        if (path && path->starts_with('/'))
            paths.push_back(std::move(*path));
    };
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue; // not a process

        const std::string base = "/proc/" + pid;
        add(link_text(base + "/exe"));
        add(link_text(base + "/cwd"));
        std::ifstream maps(base + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (const std::size_t slash = line.find('/'); slash != std::string::npos)
                add(line.substr(slash));
        std::error_code fd_error;
        for (const fs::directory_entry& fd : fs::directory_iterator(base + "/fd", fd_error))
            add(link_text(fd.path().string()));
    }
    return paths;
}

bool used_below(const std::vector<std::string>& paths, const fs::path& directory)
{
    const std::string& root = directory.native();
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/' ||
                                          path.compare(root.size(), 10, " (deleted)") == 0);
    });
}

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

DirStream open_stream(const Fd& directory)
{
    const int fd = ::dup(directory.get());
    DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (stream == nullptr && fd >= 0)
        ::close(fd);
    return {stream, ::closedir};
}

std::vector<std::string> names_in(const Fd& directory, const fs::path& shown)
{
    DirStream stream = open_stream(directory);
    if (!stream)
        throw_system_error("cannot read directory " + in_quotes(shown), errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0)
        throw_system_error("cannot read directory " + in_quotes(shown), errno);
    std::sort(names.begin(), names.end());
    return names;
}

// Opens the directory name inside parent for emptying, never through a
// link and never onto another file system (a mount inside), and fills in its
// status. The program may have taken its own permissions away (a directory
// of mode 000 can be neither listed nor emptied): the owner's are given back
// through a descriptor of the directory itself, so that nothing put in its
// place meanwhile is changed. With expected, name must still be that
// directory.
Fd open_to_empty(const Fd& parent, const std::string& name, dev_t device, const fs::path& shown,
                 const struct stat* expected)
{
    Fd handle(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid())
        throw_system_error("cannot open " + in_quotes(shown), errno);
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0)
        throw_system_error("cannot read " + in_quotes(shown), errno);
    if (expected != nullptr && (status.st_dev != expected->st_dev || status.st_ino != expected->st_ino))
        throw Error("not removing " + in_quotes(shown) + ": it was replaced while being cleaned");
    if (status.st_dev != device)
        throw Error("not removing " + in_quotes(shown) + ": a file system is mounted there");
    if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == ::geteuid()) {
        // fchmod refuses a path descriptor; its /proc link names the
        // directory itself, wherever it is.
        const std::string itself = "/proc/self/fd/" + std::to_string(handle.get());
        if (::chmod(itself.c_str(), (status.st_mode & 07777) | S_IRWXU) != 0)
            throw_system_error("cannot give " + in_quotes(shown) + " its owner's permissions back", errno);
    }
    Fd directory(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        throw_system_error("cannot open " + in_quotes(shown), errno);
    return directory;
}

// Removes the directory name inside parent and everything below it,
// reaching each name through its parent's descriptor: a symbolic link is
// removed as a link, never followed, and nothing on another file system is
// entered. With expected, name must still be that directory.
void remove_tree(const Fd& parent, const std::string& name, dev_t device, const fs::path& shown,
                 const struct stat* expected = nullptr)
{
    Fd directory = open_to_empty(parent, name, device, shown, expected);
    for (const std::string& entry : names_in(directory, shown)) {
        struct stat entry_status {};
        if (::fstatat(directory.get(), entry.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            throw_system_error("cannot read " + in_quotes(shown / entry), errno);
        }
        if (S_ISDIR(entry_status.st_mode))
            remove_tree(directory, entry, device, shown / entry);
        else if (::unlinkat(directory.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
            throw_system_error("cannot remove " + in_quotes(shown / entry), errno);
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw_system_error("cannot remove " + in_quotes(shown), errno);
}

// One directory that may go, as found in the directory being cleaned.
struct Candidate {
    std::string name;
    struct stat status;
    std::optional<pid_t> owner_pid;  // the launcher named in it
    bool cached_copy = false;        // a final cached directory, which a launcher may start using at any time
};

class Cleaner {
public:
    Cleaner(const CleanOptions& options, CleanListener& listener, const std::vector<std::string>& root)
        : options_(options), listener_(listener), components_(root), root_(path_of(root))
    {
    }

    // missing_is_empty: a root that does not exist holds nothing to clean.
    CleanSummary run(bool missing_is_empty)
    {
        const std::optional<Fd> root = open_trusted_directory(
            components_, {"not cleaning", missing_is_empty ? WhenMissing::report_absent : WhenMissing::fail});
        if (!root)
            return summary_;
        std::vector<Candidate> candidates = find(*root);
        if (candidates.empty())
            return summary_;
        const std::vector<std::string> in_use = paths_in_use();
        for (const Candidate& candidate : candidates) {
            const fs::path path = root_ / candidate.name;
            if ((candidate.owner_pid && alive(*candidate.owner_pid)) || used_below(in_use, path)) {
                ++summary_.in_use;
                continue;
            }
            if (options_.dry_run) {
                ++summary_.removed;
                listener_.removed(path);
                continue;
            }
            try {
                if (remove(*root, candidate)) {
                    ++summary_.removed;
                    listener_.removed(path);
                }
            } catch (const Error& error) {
                ++summary_.failed;
                listener_.failed(error.what());
            }
        }
        return summary_;
    }

private:
    std::vector<Candidate> find(const Fd& root)
    {
        const std::time_t now = std::time(nullptr);
        std::vector<Candidate> found;
        for (const std::string& name : names_in(root, root_)) {
            Candidate candidate{name, {}, std::nullopt, false};
            if (options_.cache) {
                candidate.owner_pid = staging_pid(name);
                candidate.cached_copy = !candidate.owner_pid && is_cached_copy_name(name);
                if (!candidate.owner_pid && !candidate.cached_copy)
                    continue;
            } else {
                candidate.owner_pid = per_run_pid(name);
                if (!candidate.owner_pid)
                    continue;
            }
            // Only the user's own directories, as they are: a link named
            // like one is no directory of a launcher.
            if (::fstatat(root.get(), name.c_str(), &candidate.status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(candidate.status.st_mode) || candidate.status.st_uid != ::geteuid())
                continue;
            if (options_.cache && !carries_copy_mark(root, name))
                continue;
            if (candidate.cached_copy && options_.unused_days) {
                const std::time_t used = std::max(candidate.status.st_atim.tv_sec, candidate.status.st_mtim.tv_sec);
                if (now - used < static_cast<std::time_t>(*options_.unused_days) * SECONDS_PER_DAY) {
                    ++summary_.recent;
                    continue;
                }
            }
            found.push_back(std::move(candidate));
        }
        if (options_.cache && !options_.all && !options_.unused_days)
            keep_newest(found);
        return found;
    }

    // Takes the newest copy of each output name out of found: a later start
    // of that packed file uses it. A copy in use stays anyway.
    void keep_newest(std::vector<Candidate>& found)
    {
        const auto output_name = [](const Candidate& candidate) {
            return candidate.name.substr(0, candidate.name.rfind('-'));
        };
        const auto newer = [](const Candidate& a, const Candidate& b) {
            const timespec& x = a.status.st_mtim;
            const timespec& y = b.status.st_mtim;
            return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec != y.tv_nsec ? x.tv_nsec > y.tv_nsec
                                                                                        : a.name > b.name;
        };
        std::vector<std::string> newest;
        for (const Candidate& candidate : found) {
            if (!candidate.cached_copy)
                continue;
            const bool beaten = std::any_of(found.begin(), found.end(), [&](const Candidate& other) {
                return &other != &candidate && other.cached_copy && output_name(other) == output_name(candidate) &&
                       newer(other, candidate);
            });
            if (!beaten)
                newest.push_back(candidate.name);
        }
        summary_.newest += newest.size();
        std::erase_if(found, [&](const Candidate& candidate) {
            return candidate.cached_copy &&
                   std::find(newest.begin(), newest.end(), candidate.name) != newest.end();
        });
    }

    // Removes candidate; false when it turned out to be in use after all.
    // Only the directory that was found goes: in a sticky root another user
    // may make a new entry under a name that fell free.
    bool remove(const Fd& root, const Candidate& candidate)
    {
        const fs::path path = root_ / candidate.name;
        if (!candidate.cached_copy) {
            remove_tree(root, candidate.name, candidate.status.st_dev, path, &candidate.status);
            return true;
        }
        // A launcher may start using a cached copy at any moment. Renamed to
        // a staging name of this process first, the copy is out of every
        // launcher's sight (one that comes now unpacks afresh); a launcher
        // that began meanwhile shows in a second look and gets it back.
        const std::string aside = staging_name(candidate.name);
        if (::renameat2(root.get(), candidate.name.c_str(), root.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
            throw_system_error("cannot move " + in_quotes(path) + " aside", errno);
        struct stat moved {};
        if (::fstatat(root.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
            moved.st_dev != candidate.status.st_dev || moved.st_ino != candidate.status.st_ino) {
            ::renameat2(root.get(), aside.c_str(), root.get(), candidate.name.c_str(), RENAME_NOREPLACE);
            throw Error("not removing " + in_quotes(path) + ": it was replaced while being cleaned");
        }
        if (used_below(paths_in_use(), root_ / aside)) {
            if (::renameat2(root.get(), aside.c_str(), root.get(), candidate.name.c_str(), RENAME_NOREPLACE) != 0)
                throw_system_error("a process began using " + in_quotes(path) +
                                       " while it was being removed; it stays as " + in_quotes(root_ / aside),
                                   errno);
            ++summary_.in_use;
            return false;
        }
        remove_tree(root, aside, candidate.status.st_dev, root_ / aside, &candidate.status);
        return true;
    }

    const CleanOptions& options_;
    CleanListener& listener_;
    std::vector<std::string> components_;
    fs::path root_;
    CleanSummary summary_;
};

// What the launcher's path tokens drop at their end.
std::string without_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

fs::path per_run_root()
{
    // Set but empty (or only slashes), TMPDIR puts the launcher's
    // directories right below "/".
    const char* temp = std::getenv("TMPDIR");
    if (temp == nullptr)
        return "/tmp";
    const std::string directory = without_trailing_slashes(temp);
    return directory.empty() ? fs::path("/") : fs::path(directory);
}

fs::path cache_root()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/')
        return without_trailing_slashes(cache) + "/" + CACHE_SUBDIRECTORY;
    // An empty HOME is taken as it is, as the launcher takes it: the cache
    // is then /.cache.
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        const passwd* entry = ::getpwuid(::getuid());
        if (entry == nullptr)
            throw Error("no home directory: HOME is unset and the user has no password entry");
        home = entry->pw_dir;
    }
    return without_trailing_slashes(home) + "/.cache/" + CACHE_SUBDIRECTORY;
}

CleanSummary clean(const CleanOptions& options, CleanListener& listener)
{
    const bool default_cache = options.cache && options.directory.empty();
    const fs::path root = !options.directory.empty() ? options.directory : options.cache ? cache_root() : per_run_root();
    // The launcher makes no copy below a relative cache root (a relative
    // HOME): it falls back to a per-run directory.
    if (default_cache && !root.is_absolute())
        return {};
    // No cache directory yet: nothing was ever cached.
    CleanSummary summary = Cleaner(options, listener, absolute_components(root)).run(default_cache);
    if (options.cache)
        return summary;
    // A bundle's per-run directories lie in the user's own directory below
    // the temporary one, which the launcher keeps.
    // Its name is known to everybody: another user may have put a link or a
    // directory of their own there, which is skipped with its one line while
    // what the root holds is cleaned all the same.
    const fs::path user_directory = root / (std::string(USER_RUN_DIRECTORY_PREFIX) + std::to_string(::geteuid()));
    CleanSummary below;
    try {
        below = Cleaner(options, listener, absolute_components(user_directory)).run(true);
    } catch (const Error& error) {
        listener.failed(error.what());
        below.failed = 1;
    }
    summary.removed += below.removed;
    summary.in_use += below.in_use;
    summary.recent += below.recent;
    summary.failed += below.failed;
    return summary;
}

} // namespace zirven
