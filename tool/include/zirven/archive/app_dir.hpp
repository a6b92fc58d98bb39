// What of an application directory becomes entries, and in which order.
#pragma once

#include "zirven/system/posix_io.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zirven {

struct AppEntry {
    enum class Kind { file, symlink };
    std::string name;              // relative, '/'-separated
    std::filesystem::path source;  // where it is on disk
    Kind kind = Kind::file;
    std::string link_target;       // for symlinks, as readlink gives it
    bool loader_slot = false;      // a bundled executable whose interpreter the launcher points at the bundle
};

// --exclude PATTERN for an application directory: what of it is left out.
// A pattern is matched against entry names ('/'-separated, relative to the
// directory) with fnmatch's wildcards: '*' and '?' never match a '/', [...]
// a set. A pattern without '/' matches a file's or a directory's own name
// at any depth (".git", "*.o"); one with '/' matches the whole name from
// the top ("docs/*.html"). A trailing '/' matches directories only; a
// leading "./" is dropped. A matched directory is left out with all that it
// holds, and never read.
class EntryExcludes {
public:
    EntryExcludes() = default;
    // Throws UsageError for an empty or absolute pattern.
    explicit EntryExcludes(const std::vector<std::string>& patterns);

    // The pattern (as given) that leaves out the entry called name, which is
    // a directory when directory; nullptr when none does.
    const std::string* matching(const std::string& name, bool directory) const;
    bool empty() const noexcept { return patterns_.empty(); }

private:
    struct Pattern {
        std::string given;
        std::string text;  // without "./" and a trailing '/'
        bool anywhere;     // no '/': a name at any depth
        bool directories_only;
    };
    std::vector<Pattern> patterns_;
};

// What an --exclude pattern left out of an application directory: the
// topmost name it matched.
struct LeftOut {
    std::string name;
    std::string pattern;
};

// Turns the --main argument into the entry name of a regular file inside
// app_dir that the kernel could start, or throws Error saying why it is not
// one, or why app_dir is no existing directory: the checks of an
// application directory, made once per pack.
std::string resolve_main(const std::filesystem::path& app_dir, std::string_view main);

// Every regular file and symbolic link under app_dir, the main first, the
// rest in byte order of their names. Symbolic links are never followed.
// Files whose identity is in excluded (the output being written) are left
// out, and so is what excludes matches (each name told in left_out, when
// given); leaving out the main is an Error. Throws Error on special files
// and on names or link targets too long for an entry.
std::vector<AppEntry> collect_app_entries(const std::filesystem::path& app_dir, const std::string& main_name,
                                          const std::vector<FileIdentity>& excluded = {},
                                          const EntryExcludes& excludes = {}, std::vector<LeftOut>* left_out = nullptr);

} // namespace zirven
