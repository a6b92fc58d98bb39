#include "zirven/system/trusted_path.hpp"

#include "zirven/format.h"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <cerrno>
#include <limits.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why other users could change a directory on the way (its owner, or its
// mode), or nothing. A sticky directory writable by all (/tmp) lets nobody
// move or replace what another user owns in it, and what comes next must be
// the user's or root's anyway. A directory that is the user's own may be
// neither another user's nor root's (root's /tmp is nobody's own), nor
// writable by others, sticky or not.
std::optional<std::string> open_to_others(const struct stat& status, LastComponent rule)
{
    const bool owner_fits =
        status.st_uid == ::geteuid() || (rule == LastComponent::like_the_others && status.st_uid == 0);
    if (!owner_fits)
        return "belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    const bool sticky_excuses = rule == LastComponent::like_the_others && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_excuses)
        return "is writable by other users (mode " + mode_text(status.st_mode) + ")";
    return std::nullopt;
}

} // namespace

std::vector<std::string> absolute_components(const fs::path& path)
{
    std::string text = path.native();
    if (!path.is_absolute()) {
        std::string directory(PATH_MAX, '\0');
        if (::getcwd(directory.data(), directory.size()) == nullptr)
            throw_system_error("cannot find the working directory", errno);
        text = directory.c_str() + ("/" + text);
    }
    std::vector<std::string> components;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string component = text.substr(at, end - at);
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        at = end + 1;
    }
    return components;
}

fs::path path_of(const std::vector<std::string>& components)
{
    fs::path path = "/";
    for (const std::string& component : components)
        path /= component;
    return path;
}

std::optional<Fd> open_trusted_directory(const std::vector<std::string>& components, const TrustedWalk& walk)
{
    const fs::path target = path_of(components);
    const auto refuse = [&](const fs::path& reached, const std::string& why) {
        return Error(walk.refusal + " " + in_quotes(target) + ": " + in_quotes(reached) + " " + why);
    };
    fs::path reached = "/";
    Fd directory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0;; ++i) {
        // Opened as it is, whatever it is, a component shows what it was
        // when it was reached, even if it is swapped a moment later.
        struct stat status {};
        if (!directory.valid() || ::fstat(directory.get(), &status) != 0)
            throw_system_error("cannot open directory " + in_quotes(reached), errno);
        if (S_ISLNK(status.st_mode))
            throw refuse(reached, "is a symbolic link");
        if (!S_ISDIR(status.st_mode))
            throw_system_error("cannot open directory " + in_quotes(reached), ENOTDIR);
        struct statfs file_system {};
        if (::fstatfs(directory.get(), &file_system) != 0)
            throw_system_error("cannot open directory " + in_quotes(reached), errno);
        if (static_cast<unsigned long>(file_system.f_type) == FUSE_FILE_SYSTEM_MAGIC)
            throw refuse(reached, "is on a FUSE file system, whose owners the kernel does not vouch for");
        const LastComponent rule = i == components.size() ? walk.last : LastComponent::like_the_others;
        if (const std::optional<std::string> why = open_to_others(status, rule))
            throw refuse(reached, *why);
        if (i == components.size())
            break;
        reached /= components[i];
        const char* name = components[i].c_str();
        int next = ::openat(directory.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && walk.missing == WhenMissing::make) {
            // Made through the parent that was just judged; whatever stands
            // there afterwards, made by us or not, is judged like the others.
            if (::mkdirat(directory.get(), name, 0700) != 0 && errno != EEXIST)
                throw_system_error("cannot create " + in_quotes(reached), errno);
            next = ::openat(directory.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ENOENT && walk.missing == WhenMissing::report_absent)
                return std::nullopt;
            throw_system_error("cannot open directory " + in_quotes(reached), errno);
        }
        directory = Fd(next);
    }
    Fd readable(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid())
        throw_system_error("cannot open directory " + in_quotes(target), errno);
    return readable;
}

} // namespace zirven
