// zirven clean: extraction directories that no launcher will remove any more.
//
// Per-run directories ("onefile_<pid>_<6 digits>_<11 characters>", the
// built-in template's names; a bundle's below "zirven-<uid>" in the same
// directory) are left behind when a launcher is killed before it can clean
// up. Cached copies ("<output name>-<16 lowercase hex digits>", as --cache
// names them) stay by design, and so do staging directories ("<cached copy
// name>.staging-<pid>-<11 characters>") of a launcher that died during its
// first run; both are taken for what they are only when they carry the
// launcher's mark (CACHED_COPY_MARK). Nothing else is ever removed,
// whatever directory clean is pointed at.
//
// The directory to clean may be a shared one (/tmp), so it is trusted only
// as far as nobody else can change it: it is reached from "/" one component
// at a time without following a link, and refused when a directory on the
// way, itself included, belongs to another user than this one or root, or
// is writable by others without the sticky bit.
//
// A directory is in use, and always kept, when the pid in its name is alive
// (per-run and staging ones) or when a process that this user can inspect
// has its executable, its working directory, a mapped file or an open
// descriptor below it. Processes of other users and in other PID namespaces
// cannot be seen, nor one that merely has the directory's path in mind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zirven {

struct CleanOptions {
    // Where to look; empty: per_run_root(), or with cache the user's cache
    // directory for zirven (cache_root()).
    std::filesystem::path directory;
    // Cached copies and stale staging directories instead of per-run ones.
    bool cache = false;
    // With cache: only copies whose directory was neither modified nor
    // accessed for this many days (staging ones regardless).
    std::optional<unsigned> unused_days;
    // With cache: every copy that nothing uses. Without it and unused_days,
    // only the older copies of each output name: the newest (by the time
    // its directory was last modified, which is when it was unpacked) stays
    // for the next start of the packed file.
    bool all = false;
    // Report what would go; remove nothing.
    bool dry_run = false;
};

// Told of each directory as it goes (or would go) and of each failure.
class CleanListener {
public:
    virtual ~CleanListener() = default;
    virtual void removed(const std::filesystem::path& directory) = 0;
    // One line: what could not be done, and why.
    virtual void failed(const std::string& message) = 0;
};

struct CleanSummary {
    std::size_t removed = 0;  // or, in a dry run, would be
    std::size_t in_use = 0;
    std::size_t recent = 0;   // cached copies used within unused_days
    std::size_t newest = 0;   // cached copies kept as the newest of their name
    std::size_t failed = 0;
};

// Where the launcher makes per-run directories: TMPDIR without its trailing
// slashes, "/" when that leaves nothing (TMPDIR set but empty), /tmp when
// TMPDIR is unset.
std::filesystem::path per_run_root();

// {CACHE_DIR}/zirven, as the launcher expands {CACHE_DIR}: XDG_CACHE_HOME
// when it is absolute, else $HOME/.cache (HOME from the password database
// when unset; an empty HOME gives /.cache), trailing slashes dropped. It is
// relative where HOME is: the launcher then caches nothing. Throws Error
// when there is no home directory.
std::filesystem::path cache_root();

// Removes what options select, never following a symbolic link and never
// leaving the file system of the directory it removes. Failures go to
// listener and the next directory is tried; throws Error when the directory
// to look in cannot be read at all or is refused (a link on the way to it, or
// a directory that another user can change). The user's bundle directory
// below it ("zirven-<uid>"), whose name anybody can take first, is skipped
// with one such line when it is refused, and the rest is cleaned.
CleanSummary clean(const CleanOptions& options, CleanListener& listener);

} // namespace zirven
