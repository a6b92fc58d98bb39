/*
 * Turns an application directory and the name of its main program into the ordered list of entries
 * to pack. resolve_main checks the name as the user gave it and returns it in the normalized form
 * that entries use. collect_app_entries takes a name in that form, walks the tree with
 * AppDirCollector, sorts what it found and moves the main program to the front. EntryExcludes
 * answers both the walk and a check made before it, so a pattern that would drop the main program
 * is refused instead of applied.
 */
#include "zirven/archive/app_dir.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/file_start.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fnmatch.h>
#include <unistd.h>
#include <sys/stat.h>
#include <system_error>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Meant for modes that are no regular file, directory or link; the result completes walk's "<path>
// is ..." message.
const char* special_kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a fifo";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISCHR(mode))
        return "a character device";
    return "of an unknown file type";
}

// Gathers the entries in whatever order the file system lists them; sorting is left to the caller.
// It holds references to both exclusion lists, which must outlive it, and left_out may be null
// when nobody wants the names.
class AppDirCollector {
public:
    AppDirCollector(const std::vector<FileIdentity>& excluded, const EntryExcludes& excludes,
                    std::vector<LeftOut>* left_out)
        : excluded_(excluded), excludes_(excludes), left_out_(left_out)
    {
    }

    // Recurses into subdirectories. prefix is empty at the top and otherwise ends in "/", so file
    // c in directory a/b gets the name "a/b/c". A directory adds no entry of its own, so an empty
    // one leaves no trace in the list.
    void walk(const fs::path& directory, const std::string& prefix)
    {
        std::error_code error;
        fs::directory_iterator it(directory, error);
        if (error)
            throw Error("cannot read directory " + in_quotes(directory) + ": " + error.message());
        for (fs::directory_iterator end; it != end; it.increment(error)) {
            if (error)
                throw Error("cannot read directory " + in_quotes(directory) + ": " + error.message());
            const fs::path& path = it->path();
            std::string name = prefix + path.filename().string();
            struct stat status {};
            // lstat, not stat: a link must be seen as a link, and one that points to a directory
            // is recorded rather than entered, so links cannot lead the walk in circles.
            if (::lstat(path.c_str(), &status) != 0)
                throw_system_error("cannot read " + in_quotes(path), errno);
            // Asked before the type is judged, so an excluded socket or fifo is no error. An
            // excluded directory is skipped with everything below it, and left_out receives only
            // the directory's own name.
            if (const std::string* pattern = excludes_.matching(name, S_ISDIR(status.st_mode))) {
                if (left_out_ != nullptr)
                    left_out_->push_back({name, *pattern});
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                walk(path, name + "/");
            } else if (S_ISREG(status.st_mode)) {
                // Compared by device and inode, so such a file is left out under whatever name or
                // hard link it appears. It is not reported in left_out, which is for pattern
                // matches.
                if (std::find(excluded_.begin(), excluded_.end(), FileIdentity{status.st_dev, status.st_ino}) !=
                    excluded_.end())
                    continue;
                check_entry_name(name);
                entries_.push_back({std::move(name), path, AppEntry::Kind::file, {}});
            } else if (S_ISLNK(status.st_mode)) {
                check_entry_name(name);
                std::string target = fs::read_symlink(path, error).string();
                if (error)
                    throw Error("cannot read symbolic link " + in_quotes(path) + ": " + error.message());
                // Uses name, so it has to come before name is moved into the entry.
                check_link_target(name, target);
                entries_.push_back({std::move(name), path, AppEntry::Kind::symlink, std::move(target)});
            } else {
                throw Error(in_quotes(path) + " is " + special_kind(status.st_mode) +
                            "; only regular files, directories and symbolic links can be packed");
            }
        }
    }

    // Moves the list out, so it is to be called once, after the walk.
    std::vector<AppEntry> take() { return std::move(entries_); }

private:
    const std::vector<FileIdentity>& excluded_;
    const EntryExcludes& excludes_;
    std::vector<LeftOut>* left_out_;
    std::vector<AppEntry> entries_;
};

} // namespace

EntryExcludes::EntryExcludes(const std::vector<std::string>& patterns)
{
    for (const std::string& given : patterns) {
        std::string text = given;
        while (text.starts_with("./"))
            text.erase(0, 2);
        // Noted before the slashes are stripped, since they are the only sign of it and would
        // otherwise make the pattern look like one with a path.
        const bool directories_only = text.ends_with('/');
        while (text.ends_with('/'))
            text.pop_back();
        if (given.starts_with('/'))
            throw UsageError("--exclude " + in_quotes(given) +
                             ": an absolute path names a compiled-in path, which only --program and --bundle "
                             "carry; a pattern for the application directory is relative to it");
        // Reached by "" and "./", for example, which have nothing left after trimming.
        if (text.empty())
            throw UsageError("--exclude " + in_quotes(given) + " matches no entry name");
        patterns_.push_back({given, text, text.find('/') == std::string::npos, directories_only});
    }
}

// Returns the first matching pattern in the order given, or null. The pointer leads into
// patterns_, so it is good only while this object lives.
const std::string* EntryExcludes::matching(const std::string& name, bool directory) const
{
    const std::size_t slash = name.rfind('/');
    const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const Pattern& pattern : patterns_) {
        if (pattern.directories_only && !directory)
            continue;
        const bool matched = pattern.anywhere ? ::fnmatch(pattern.text.c_str(), own.c_str(), 0) == 0
                                              : ::fnmatch(pattern.text.c_str(), name.c_str(), FNM_PATHNAME) == 0;
        if (matched)
            return &pattern.given;
    }
    return nullptr;
}

namespace {

// Throws Error unless app_dir is an existing directory.
void check_app_dir(const fs::path& app_dir)
{
    // stat follows links, so the application directory itself may be given as a link to one.
    struct stat status {};
    if (::stat(app_dir.c_str(), &status) != 0)
        throw_system_error("application directory " + in_quotes(app_dir), errno);
    if (!S_ISDIR(status.st_mode))
        throw Error("application directory " + in_quotes(app_dir) + " is not a directory");
}

// Throws Error unless the kernel could start file: a regular file with the
// owner's execute bit, an ELF file or a script whose first line is "#!".
// Found at packing, not at every start of the packed file.
void check_startable(const fs::path& file, const std::string& shown)
{
    struct stat status {};
    const Fd fd = open_regular_file(file, shown, status);
    if ((status.st_mode & S_IXUSR) == 0)
        throw Error(shown + " is not executable (no owner execute bit), so no packed file could start it; "
                            "chmod u+x it");
    std::array<std::byte, SELFMAG> start{};
    const ssize_t got = read_some_at(fd.get(), start, 0);
    // A failed read gives an empty head and a short file a short one, so the tests below see only
    // bytes that were really read; both cases end in the error.
    const std::span<const std::byte> head(start.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (!is_elf(head) && !is_script(head))
        throw Error(shown + " is neither an ELF program nor a script starting with '#!', so the kernel could "
                            "not start it");
}

} // namespace

// Returns main as an entry name, so "./bin/../app" gives "app". The checks on the text come first,
// then the walk along the path, and the file is opened only at the end.
std::string resolve_main(const fs::path& app_dir, std::string_view main)
{
    check_app_dir(app_dir);
    const std::string shown = "--main " + in_quotes(main);
    if (main.empty())
        throw Error("--main must name a file inside the application directory");
    fs::path given(main);
    if (given.is_absolute())
        throw Error(shown + " must be a path relative to the application directory, not an absolute one");
    fs::path normal = given.lexically_normal();
    // Normalizing leaves ".." only at the front of a relative path: "a/../../b" becomes "../b".
    // Looking at the first component is therefore enough.
    if (!normal.empty() && *normal.begin() == "..")
        throw Error(shown + " points outside the application directory");
    // "bin/.." normalizes to ".", and "bin/" keeps its trailing slash and so has no filename.
    if (normal.empty() || normal == "." || !normal.has_filename())
        throw Error(shown + " is a directory, not a regular file");

    // Every directory on the way must be a real one: a name reached through
    // a symbolic link is not an entry of its own.
    fs::path on_the_way = app_dir;
    // Grows in step with on_the_way; it equals normal exactly at the last component, and it names
    // a link in the message without the application directory in front.
    fs::path relative;
    for (const fs::path& component : normal) {
        on_the_way /= component;
        relative /= component;
        struct stat status {};
        if (::lstat(on_the_way.c_str(), &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                throw Error(shown + " does not exist in the application directory");
            throw_system_error("cannot read " + in_quotes(on_the_way), errno);
        }
        bool last = relative == normal;
        if (S_ISLNK(status.st_mode))
            throw Error(shown + (last ? " is a symbolic link" : " is reached through symbolic link " +
                                                                   in_quotes(relative.generic_string())) +
                        "; --main must name a regular file");
        if (last && S_ISDIR(status.st_mode))
            throw Error(shown + " is a directory, not a regular file");
        if (last && !S_ISREG(status.st_mode))
            throw Error(shown + " is not a regular file");
        // A file in the middle of the path, as in "app/x" where app is a regular file, can have
        // nothing below it, so the message is the one for a missing name.
        if (!last && !S_ISDIR(status.st_mode))
            throw Error(shown + " does not exist in the application directory");
    }
    std::string name = normal.generic_string();
    check_entry_name(name);
    check_startable(app_dir / normal, shown);
    return name;
}

std::vector<AppEntry> collect_app_entries(const fs::path& app_dir, const std::string& main_name,
                                          const std::vector<FileIdentity>& excluded, const EntryExcludes& excludes,
                                          std::vector<LeftOut>* left_out)
{
    // The main program is the packed file's reason to be.
    for (std::size_t end = main_name.find('/');; end = main_name.find('/', end + 1)) {
        // For "bin/tool" this asks about "bin" as a directory, then "bin/tool" as a file: the same
        // questions the walk would ask on its way there.
        const bool last = end == std::string::npos;
        if (const std::string* pattern = excludes.matching(main_name.substr(0, end), !last))
            throw UsageError("--exclude " + in_quotes(*pattern) + " leaves out the --main " + in_quotes(main_name));
        if (last)
            break;
    }
    AppDirCollector collector(excluded, excludes, left_out);
    collector.walk(app_dir, "");
    std::vector<AppEntry> entries = collector.take();
    if (left_out != nullptr)
        std::sort(left_out->begin(), left_out->end(),
                  [](const LeftOut& a, const LeftOut& b) { return a.name < b.name; });
    // Plain std::string order: bytes compared as unsigned, the same on every
    // machine and in every locale.
    std::sort(entries.begin(), entries.end(), [](const AppEntry& a, const AppEntry& b) { return a.name < b.name; });
    // Can fail even for a name that resolve_main accepted: the file may be among excluded, or have
    // changed since.
    auto main = std::find_if(entries.begin(), entries.end(), [&](const AppEntry& e) { return e.name == main_name; });
    if (main == entries.end() || main->kind != AppEntry::Kind::file)
        throw Error("--main " + in_quotes(main_name) + " is not a regular file in the application directory");
    // Moves main to the front and shifts those before it by one: a, b, main, z becomes main, a, b,
    // z. The others stay sorted, which a swap would not ensure.
    std::rotate(entries.begin(), main, main + 1);
    return entries;
}

} // namespace zirven
