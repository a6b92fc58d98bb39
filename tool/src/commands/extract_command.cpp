#include "zirven/commands/extract_command.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/settings_rules.h"
#include "zirven/system/formatting.hpp"
#include "zirven/archive/loader_slots.hpp"
#include "zirven/system/posix_io.hpp"
#include "zirven/system/trusted_path.hpp"

#include <cerrno>
#include <limits>
#include <map>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// How much of a directory's path a message shows, where the path is too long
// to show whole.
constexpr std::size_t SHOWN_PATH_MAX = 120;

// O_NONBLOCK: should a FIFO stand where a directory is expected, O_DIRECTORY
// refuses it, and nothing ever waits for a writer.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why a directory cannot be written into, or nothing: one that another user
// owns, or that others may write, can have its entries replaced (a written
// program swapped, a hard link or a FIFO planted) while and after extract
// writes them.
std::optional<std::string> untrusted_directory(const struct stat& status)
{
    if (status.st_uid != ::geteuid())
        return std::string("it belongs to another user");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string("others may write into it");
    return std::nullopt;
}

const char* kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a fifo";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "of an unknown kind";
    }
}

// directory as a filled file of format spells it (escape_directory).
std::string escaped_directory(char format, const std::string& directory)
{
    std::string out(directory.size() * FILL_ESCAPE_MAX, '\0');
    const std::size_t length = escape_directory(format, directory.data(), directory.size(), out.data());
    if (length == SIZE_MAX)
        throw Error("the directory " + in_quotes(directory, SHOWN_PATH_MAX) + " cannot be written into that format");
    out.resize(length);
    return out;
}

// Writes entries below one directory, reached from "/" as
// open_trusted_directory walks, and every name below it one component at a
// time with O_NOFOLLOW: a symbolic link on the way, whoever made it, stops
// the entry instead of leading it elsewhere. The directory and each one on
// an entry's way must be the user's and writable by nobody else, and every
// file is made new, never opened as it stands; an interpreter slot gets the
// loader's absolute name once its file is written.
class Extractor final : public EntryVisitor {
public:
    // directory: the components of an absolute path, none "." or "..";
    // slots: the interpreter slots to fill, by entry.
    // filled: the entries whose "{BUNDLE}" becomes the directory, with the
    // format that spells it (FILL_QUOTED, FILL_XML).
    Extractor(const std::vector<std::string>& directory, const std::map<std::size_t, LoaderSlot>& slots,
              const std::map<std::string, char>& filled)
        : directory_(path_of(directory)), slots_(slots), filled_(filled)
    {
        // From "/" down, no component may be a link or another user's to
        // change: /tmp/theirs/link-to-your-home/bin must not write into
        // your home.
        root_ = std::move(*open_trusted_directory(
            directory, {"refusing directory", WhenMissing::make, LastComponent::users_own}));
    }

    void entry(const EntryInfo& info) override
    {
        ++index_;
        name_ = info.name;
        executable_ = info.executable;
        const auto filled = info.symlink ? filled_.end() : filled_.find(info.name);
        filling_ = filled != filled_.end();
        fill_format_ = filling_ ? filled->second : '\0';
        text_.clear();
        std::string last;
        Fd parent = open_parent(info.name, last);
        const std::optional<mode_t> kept_mode = clear_the_way(parent, last, info.symlink);
        if (info.symlink) {
            if (::symlinkat(info.target.c_str(), parent.get(), last.c_str()) != 0)
                fail("cannot create symbolic link", errno);
            return;
        }
        // O_EXCL: whatever stood under the name is gone, and anything that
        // appeared since is not written into.
        file_ = Fd(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file_.valid())
            fail("cannot create", errno);
        struct stat status {};
        if (::fstat(file_.get(), &status) != 0)
            fail("cannot read the mode of", errno);
        made_.insert({status.st_dev, status.st_ino});
        if (kept_mode && ::fchmod(file_.get(), *kept_mode) != 0)
            fail("cannot change the mode of", errno);
    }

    void content(std::span<const std::byte> bytes) override
    {
        if (filling_) {
            if (text_.size() + bytes.size() > FILLED_FILE_MAX)
                throw Error("refusing to fill " + in_quotes(directory_ / name_) + ": it is longer than " +
                            std::to_string(FILLED_FILE_MAX) + " bytes");
            text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return;
        }
        if (int error = write_all(file_.get(), bytes))
            fail("cannot write", error);
    }

    void end_of_file() override
    {
        if (filling_) {
            const std::string filled = with_directory(text_);
            if (int error = write_all(file_.get(), std::as_bytes(std::span(filled.data(), filled.size()))))
                fail("cannot write", error);
        }
        // The loader's absolute name and its NUL; the rest of the slot keeps
        // its padding. (Its length was checked before anything was written.)
        if (const auto slot = slots_.find(index_); slot != slots_.end()) {
            const std::string text = slot_text(directory_.native(), slot->second);
            const std::span bytes(reinterpret_cast<const std::byte*>(text.c_str()), text.size() + 1);
            if (int error = write_all_at(file_.get(), bytes, slot->second.offset))
                fail("cannot write", error);
        }
        // The launcher's rule: owner execute, and others execute when the
        // group may read.
        if (executable_) {
            struct stat status {};
            if (::fstat(file_.get(), &status) != 0)
                fail("cannot read the mode of", errno);
            if (::fchmod(file_.get(), executable_mode(status.st_mode & 07777)) != 0)
                fail("cannot change the mode of", errno);
        }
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
        throw Error("refusing entry " + in_quotes(name_, SHOWN_NAME_MAX) + ": " + why);
    }

    // Removes what stands under last in parent, so that the entry is made
    // anew: a regular file or (for a link entry) a symbolic link of the
    // user's. Anything else is refused: another user's object, a FIFO, a
    // device or a socket, a directory, and a link where a file would be
    // written through it. Returns the mode that the launcher would have
    // kept, as it opens an existing file without replacing it: that of a
    // file this extraction made earlier.
    std::optional<mode_t> clear_the_way(const Fd& parent, const std::string& last, bool link_entry)
    {
        struct stat status {};
        if (::fstatat(parent.get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return std::nullopt;
            fail("cannot read the status of", errno);
        }
        const bool link = S_ISLNK(status.st_mode);
        if (!S_ISREG(status.st_mode) && !link)
            refuse(std::string("it is ") + kind_of(status.st_mode) + " already there, not a regular file");
        if (link && !link_entry)
            refuse("it is a symbolic link, and nothing is written through one");
        if (status.st_uid != ::geteuid())
            refuse(std::string("it is ") + kind_of(status.st_mode) + " of another user");
        std::optional<mode_t> kept;
        if (!link && made_.contains({status.st_dev, status.st_ino}))
            kept = status.st_mode & 07777;
        // Unlinking a planted hard link drops this name only: its target
        // stays as it is.
        if (::unlinkat(parent.get(), last.c_str(), 0) != 0)
            fail("cannot replace", errno);
        return kept;
    }

    // The directory that holds name's last component, made as needed (mode
    // 0700, as the launcher makes them); last receives that component.
    Fd open_parent(const std::string& name, std::string& last)
    {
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
        if (last == ".")
            refuse("the name ends in a '.' component");
        return current;
    }

    // The directory component within parent, made when missing; never
    // through a symbolic link, and never one that others could change.
    Fd open_directory(const Fd& parent, const NameComponent& component) const
    {
        const std::string text(component.text);
        const std::string on_the_way(component.path);
        Fd next(::openat(parent.get(), text.c_str(), DIRECTORY_FLAGS));
        if (!next.valid() && errno == ENOENT) {
            if (::mkdirat(parent.get(), text.c_str(), 0700) != 0 && errno != EEXIST)
                throw_system_error("cannot create " + in_quotes(directory_ / on_the_way), errno);
            next = Fd(::openat(parent.get(), text.c_str(), DIRECTORY_FLAGS));
        }
        if (!next.valid()) {
            int error = errno;
            struct stat status {};
            if (::fstatat(parent.get(), text.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                refuse(in_quotes(on_the_way) + " is a symbolic link, and nothing is written through one");
            if (error == ENOTDIR)
                refuse(in_quotes(on_the_way) + " is not a directory");
            throw_system_error("cannot open directory " + in_quotes(directory_ / on_the_way), error);
        }
        struct stat status {};
        if (::fstat(next.get(), &status) != 0)
            throw_system_error("cannot open directory " + in_quotes(directory_ / on_the_way), errno);
        if (std::optional<std::string> why = untrusted_directory(status))
            refuse(in_quotes(on_the_way) + " is a directory that cannot be trusted: " + *why);
        return next;
    }

    // text with every "{BUNDLE}" replaced by the directory, as the launcher
    // fills it.
    // text with every token replaced by the directory as the file's format
    // spells it; extract_blob made sure that it can.
    std::string with_directory(const std::string& text) const
    {
        const std::string_view token = START_DIRECTORY_TOKEN;
        const std::string directory = escaped_directory(fill_format_, directory_.native());
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
            out.append(text, from, at - from).append(directory);
            from = at + token.size();
        }
        return out.append(text, from);
    }

    fs::path directory_;
    const std::map<std::size_t, LoaderSlot>& slots_;
    const std::map<std::string, char>& filled_;
    bool filling_ = false;
    char fill_format_ = '\0';
    std::string text_;
    std::size_t index_ = std::numeric_limits<std::size_t>::max();
    Fd root_;
    Fd file_;
    std::string name_;
    bool executable_ = false;
    // The files this extraction made, by device and inode.
    std::set<std::pair<dev_t, ino_t>> made_;
};

} // namespace

BlobSummary extract_blob(std::span<const std::byte> blob, const fs::path& directory,
                         const std::vector<std::string>& filled_entries)
{
    // Damaged data, and names that verify refuses, are found before anything
    // is written (the search for slots decodes the blob whole): extract
    // refuses exactly the blobs that verify refuses.
    const std::map<std::size_t, LoaderSlot> slots = find_loader_slots(blob);
    const std::vector<std::string> components = absolute_components(directory);
    const std::string shown = path_of(components).native();
    for (const auto& [index, slot] : slots)
        if (const std::string text = slot_text(shown, slot); text.size() >= slot.size)
            throw Error("refusing directory " + in_quotes(shown, SHOWN_PATH_MAX) +
                        ": its path is too long for the interpreter slot of entry " +
                        in_quotes(slot.entry, SHOWN_NAME_MAX) + " (" + std::to_string(text.size()) +
                        " bytes where " + std::to_string(slot.size - 1) +
                        " fit); extract into a directory with a shorter path");
    // Every filled file's format must spell every byte of the directory, as
    // the launcher's must: XML holds no control character and nothing that
    // is not UTF-8, and a raw one would change what the file says.
    std::map<std::string, char> filled;
    for (const std::string& text : filled_entries) {
        const char* name = filled_entry_name(text.c_str());
        if (name == nullptr)
            throw Error("the launcher's settings are damaged: a filled entry's text names no known format");
        filled[name] = text[0];
        if (escape_directory(text[0], shown.data(), shown.size(), nullptr) == SIZE_MAX)
            throw Error("refusing directory " + in_quotes(shown, SHOWN_PATH_MAX) + ": entry " +
                        in_quotes(name, SHOWN_NAME_MAX) +
                        " names it in XML, which cannot hold a control character or a byte that is not UTF-8; "
                        "extract into a directory without one");
    }
    Extractor extractor(components, slots, filled);
    return walk_blob(blob, &extractor);
}

} // namespace zirven
