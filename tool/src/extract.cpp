/*
 * Unpacks a blob below a directory. extract_blob walks the blob twice: once without a visitor, to
 * check it, and once with an Extractor that writes. For a file, walk_blob calls entry, which opens
 * file_, then content for each chunk, then end_of_file, which sets the mode and closes; a symbolic
 * link is finished within entry. An error ends the walk by exception, and the entries written
 * before it stay on disk.
 */
#include "zirven/extract.hpp"

#include "zirven/entry_name.hpp"
#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven/posix_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Writes entries below one directory, reaching every name one component at
// a time with O_NOFOLLOW: a symbolic link on the way, whoever made it, stops
// the entry instead of leading it elsewhere.
class Extractor final : public EntryVisitor {
public:
    explicit Extractor(const fs::path& directory) : directory_(directory)
    {
        // This error is not looked at: if a parent is missing, the mkdir below fails and reports
        // it.
        std::error_code error;
        if (directory.has_parent_path())
            fs::create_directories(directory.parent_path(), error);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw_system_error("cannot create " + in_quotes(directory), errno);
        // An existing path passes mkdir as EEXIST; O_DIRECTORY then turns away one that is not a
        // directory. No O_NOFOLLOW here: the directory the caller names may itself be a link, only
        // the names below it may not.
        root_ = Fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.valid())
            throw_system_error("cannot open directory " + in_quotes(directory), errno);
    }

    void entry(const EntryInfo& info) override
    {
        // Set before anything can fail, since fail and refuse take the name for their messages
        // from here.
        name_ = info.name;
        executable_ = info.executable;
        std::string last;
        Fd parent = open_parent(info.name, last);
        if (info.symlink) {
            // As the launcher does: whatever is there goes, as a name only.
            if (::unlinkat(parent.get(), last.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
                fail("cannot replace", errno);
            // A directory in the way is not removed: unlinkat's EISDIR is let pass above, and this
            // call then fails with EEXIST.
            if (::symlinkat(info.target.c_str(), parent.get(), last.c_str()) != 0)
                fail("cannot create symbolic link", errno);
            return;
        }
        // The mode counts only for a new file, less the umask. One that exists is emptied and
        // keeps its mode.
        file_ = Fd(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file_.valid()) {
            if (errno == ELOOP)
                refuse("it is a symbolic link, and nothing is written through one");
            fail("cannot create", errno);
        }
    }

    void content(std::span<const std::byte> bytes) override
    {
        if (int error = write_all(file_.get(), bytes))
            fail("cannot write", error);
    }

    void end_of_file() override
    {
        // The launcher's rule: owner execute, and others execute when the
        // group may read.
        if (executable_) {
            struct stat status {};
            if (::fstat(file_.get(), &status) != 0)
                fail("cannot read the mode of", errno);
            // 0644 becomes 0745: owner execute first, then others execute because the group may
            // read. 0600 becomes 0700. The group itself gains no execute bit.
            mode_t mode = status.st_mode & 07777;
            mode |= S_IXUSR;
            if (mode & S_IRGRP)
                mode |= S_IXOTH;
            if (::fchmod(file_.get(), mode) != 0)
                fail("cannot change the mode of", errno);
        }
        // Some file systems report a failed write only on close, so its result counts as a write
        // error.
        if (int error = file_.close())
            fail("cannot write", error);
    }

private:
    [[noreturn]] void fail(const char* what, int error) const
    {
        throw_system_error(std::string(what) + " " + in_quotes(directory_ / name_), error);
    }

    [[noreturn]] void refuse(const std::string& why) const
    {
        throw Error("refusing entry " + in_quotes(name_) + ": " + why);
    }

    // The directory that holds name's last component, made as needed (mode
    // 0700, as the launcher makes them); last receives that component.
    Fd open_parent(const std::string& name, std::string& last)
    {
        // refuse does not return, so no case falls into the next. A '.' component is let through.
        switch (name_fault(name, Dots::allowed)) {
        case NameFault::absolute:
            refuse("the name is absolute");
        case NameFault::empty_component:
            refuse("the name has an empty component");
        case NameFault::dot_dot_component:
            refuse("the name has a '..' component");
        case NameFault::dot_component:
        case NameFault::none:
            break;
        }
        // A duplicate, so that current can be replaced on the way down while root_ stays open for
        // the next entry. For "a/b/c" the loop opens a, then b within it, and returns b with last
        // set to "c"; for "c" it returns the duplicate itself.
        Fd current(::dup(root_.get()));
        if (!current.valid())
            throw_system_error("dup", errno);
        for (const NameComponent& component : name_components(name)) {
            if (component.last) {
                last = component.text;
                break;
            }
            current = open_directory(current, component);
        }
        return current;
    }

    // The directory component within parent, made when missing; never
    // through a symbolic link.
    Fd open_directory(const Fd& parent, const NameComponent& component) const
    {
        const std::string text(component.text);
        const std::string on_the_way(component.path);
        constexpr int DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(parent.get(), text.c_str(), DIRECTORY));
        if (!next.valid() && errno == ENOENT) {
            // EEXIST means that somebody made the name in the meantime. The second open uses the
            // same flags, so a link or a file put there is still turned away.
            if (::mkdirat(parent.get(), text.c_str(), 0700) != 0 && errno != EEXIST)
                throw_system_error("cannot create " + in_quotes(directory_ / on_the_way), errno);
            next = Fd(::openat(parent.get(), text.c_str(), DIRECTORY));
        }
        if (!next.valid()) {
            // Kept because fstatat may overwrite errno.
            int error = errno;
            struct stat status {};
            // With both O_DIRECTORY and O_NOFOLLOW, a link can fail with ENOTDIR just as a plain
            // file does, so the link is looked for first to give the right reason.
            if (::fstatat(parent.get(), text.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                refuse(in_quotes(on_the_way) + " is a symbolic link, and nothing is written through one");
            if (error == ENOTDIR)
                refuse(in_quotes(on_the_way) + " is not a directory");
            throw_system_error("cannot open directory " + in_quotes(directory_ / on_the_way), error);
        }
        return next;
    }

    fs::path directory_;
    Fd root_;
    Fd file_;
    std::string name_;
    bool executable_ = false;
};

} // namespace

BlobSummary extract_blob(std::span<const std::byte> blob, const fs::path& directory)
{
    // Damaged data is found before anything is written.
    walk_blob(blob, nullptr);
    // Even the directory itself is made only now, by the constructor.
    Extractor extractor(directory);
    return walk_blob(blob, &extractor);
}

} // namespace zirven
