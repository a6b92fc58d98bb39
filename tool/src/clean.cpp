#include "zirven/clean.hpp"

#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven/posix_io.hpp"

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

constexpr std::string_view RUN_PREFIX = "onefile_";
constexpr std::string_view STAGING_MARK = ".staging-";
constexpr std::size_t TIME_US_DIGITS = 6;
constexpr std::size_t RANDOM_CHARACTERS = 11;
// Above the kernel's largest pid_max: a longer number names no process.
constexpr unsigned long PID_LIMIT = 1UL << 22;
constexpr std::time_t SECONDS_PER_DAY = 24 * 60 * 60;

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool base64url(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<pid_t> pid_of(std::string_view digits)
{
    if (!all_digits(digits) || digits.size() > 7)
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(digits));
    if (value == 0 || value > PID_LIMIT)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

// The launcher's pid in a per-run directory's name, or nothing when name is
// not one.
std::optional<pid_t> per_run_pid(std::string_view name)
{
    if (!name.starts_with(RUN_PREFIX))
        return std::nullopt;
    name.remove_prefix(RUN_PREFIX.size());
    const std::size_t tail = 1 + TIME_US_DIGITS + 1 + RANDOM_CHARACTERS;
    if (name.size() <= tail)
        return std::nullopt;
    const std::string_view pid = name.substr(0, name.size() - tail);
    const std::string_view rest = name.substr(pid.size());
    if (rest[0] != '_' || !all_digits(rest.substr(1, TIME_US_DIGITS)) || rest[1 + TIME_US_DIGITS] != '_' ||
        !std::all_of(rest.begin() + 2 + TIME_US_DIGITS, rest.end(), base64url))
        return std::nullopt;
    return pid_of(pid);
}

// The staging launcher's pid in "<final>.staging-<pid>-<anything>", or nothing.
std::optional<pid_t> staging_pid(std::string_view name)
{
    const std::size_t mark = name.rfind(STAGING_MARK);
    if (mark == std::string_view::npos || mark == 0)
        return std::nullopt;
    const std::string_view rest = name.substr(mark + STAGING_MARK.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    return pid_of(rest.substr(0, dash));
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
        if (!all_digits(pid))
            continue;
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

// Removes the directory name inside parent and everything below it,
// reaching each name through its parent's descriptor: a symbolic link is
// removed as a link, never followed, and nothing on another file system
// (a mount inside) is entered.
void remove_tree(const Fd& parent, const std::string& name, dev_t device, const fs::path& shown)
{
    Fd directory(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid())
        throw_system_error("cannot open " + in_quotes(shown), errno);
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0)
        throw_system_error("cannot read " + in_quotes(shown), errno);
    if (status.st_dev != device)
        throw Error("not removing " + in_quotes(shown) + ": a file system is mounted there");
    // The program may have taken its own write permission away.
    if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == ::geteuid())
        ::fchmod(directory.get(), (status.st_mode & 07777) | S_IRWXU);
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
    Cleaner(const CleanOptions& options, CleanListener& listener, fs::path root)
        : options_(options), listener_(listener), root_(std::move(root))
    {
    }

    CleanSummary run()
    {
        Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) {
            // No cache directory yet: nothing was ever cached.
            if (errno == ENOENT && options_.cache && options_.directory.empty())
                return summary_;
            throw_system_error("cannot open directory " + in_quotes(root_), errno);
        }
        std::vector<Candidate> candidates = find(root);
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
                if (remove(root, candidate)) {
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
                candidate.cached_copy = !candidate.owner_pid;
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
            if (candidate.cached_copy && options_.unused_days) {
                const std::time_t used = std::max(candidate.status.st_atim.tv_sec, candidate.status.st_mtim.tv_sec);
                if (now - used < static_cast<std::time_t>(*options_.unused_days) * SECONDS_PER_DAY) {
                    ++summary_.recent;
                    continue;
                }
            }
            found.push_back(std::move(candidate));
        }
        return found;
    }

    // Removes candidate; false when it turned out to be in use after all.
    bool remove(const Fd& root, const Candidate& candidate)
    {
        const fs::path path = root_ / candidate.name;
        if (!candidate.cached_copy) {
            remove_tree(root, candidate.name, candidate.status.st_dev, path);
            return true;
        }
        // A launcher may start using a cached copy at any moment. Renamed to
        // a staging name of this process first, the copy is out of every
        // launcher's sight (one that comes now unpacks afresh); a launcher
        // that began meanwhile shows in a second look and gets it back.
        const std::string aside = candidate.name + std::string(STAGING_MARK) + std::to_string(::getpid()) + "-clean";
        if (::renameat2(root.get(), candidate.name.c_str(), root.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
            throw_system_error("cannot move " + in_quotes(path) + " aside", errno);
        if (used_below(paths_in_use(), root_ / aside)) {
            if (::renameat2(root.get(), aside.c_str(), root.get(), candidate.name.c_str(), RENAME_NOREPLACE) != 0)
                throw_system_error("a process began using " + in_quotes(path) +
                                       " while it was being removed; it stays as " + in_quotes(root_ / aside),
                                   errno);
            ++summary_.in_use;
            return false;
        }
        remove_tree(root, aside, candidate.status.st_dev, root_ / aside);
        return true;
    }

    const CleanOptions& options_;
    CleanListener& listener_;
    fs::path root_;
    CleanSummary summary_;
};

fs::path temp_root()
{
    const char* temp = std::getenv("TMPDIR");
    return temp != nullptr && temp[0] != '\0' ? fs::path(temp) : fs::path("/tmp");
}

} // namespace

fs::path cache_root()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/')
        return fs::path(cache) / "zirven";
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        const passwd* entry = ::getpwuid(::getuid());
        if (entry == nullptr)
            throw Error("no home directory: HOME is unset and the user has no password entry");
        home = entry->pw_dir;
    }
    return fs::path(home) / ".cache" / "zirven";
}

CleanSummary clean(const CleanOptions& options, CleanListener& listener)
{
    fs::path root = !options.directory.empty() ? options.directory : options.cache ? cache_root() : temp_root();
    // Paths in /proc are absolute and free of "." and "..": so must be the
    // ones compared with them.
    std::error_code error;
    fs::path absolute = fs::weakly_canonical(fs::absolute(root), error);
    return Cleaner(options, listener, error ? root : absolute.lexically_normal()).run();
}

} // namespace zirven
