#include "zirven/archive/entry_stream.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/archive/link_names.hpp"
#include "zirven/system/little_endian.hpp"
#include "zirven/system/posix_io.hpp"

#include <array>
#include <string>
#include <optional>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace zirven {
namespace {

constexpr std::size_t READ_CHUNK = 128 * 1024;

} // namespace

void EntryStreamWriter::require_open() const
{
    if (finished_)
        throw Error("internal: entry added after the end of the entry stream");
}

void EntryStreamWriter::write_header(std::string_view name, std::uint8_t flags)
{
    require_open();
    check_entry_name(name);
    out_.write(name);
    std::array<std::byte, 2> tail{std::byte{0}, std::byte{flags}};
    out_.write(tail);
}

void EntryStreamWriter::write_size(std::uint64_t size)
{
    static_assert(ENTRY_SIZE_FIELD == sizeof size);
    out_.write(u64_le(size));
}

void EntryStreamWriter::add_file(std::string_view name, bool executable, std::span<const std::byte> content)
{
    write_header(name, executable ? ENTRY_EXECUTABLE : 0);
    write_size(content.size());
    out_.write(content);
}

void EntryStreamWriter::add_file_from_disk(std::string_view name, const std::filesystem::path& source)
{
    require_open();
    // O_NOFOLLOW and O_NONBLOCK: should the file have been swapped for a
    // link or a fifo since the directory was read, open must neither follow
    // it nor block on it.
    struct stat status {};
    Fd file = open_regular_file(source, in_quotes(source), status, O_NOFOLLOW, "is no longer a regular file");

    const auto size = static_cast<std::uint64_t>(status.st_size);
    write_header(name, (status.st_mode & S_IXUSR) != 0 ? ENTRY_EXECUTABLE : 0);
    write_size(size);

    std::vector<std::byte> buffer(READ_CHUNK);
    std::uint64_t remaining = size;
    // One read past the size: it must find the end of the file.
    for (;;) {
        std::size_t wanted = remaining == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(remaining, READ_CHUNK));
        ssize_t got = read_some(file.get(), std::span(buffer).first(wanted));
        if (got < 0)
            throw_system_error("cannot read " + in_quotes(source), errno);
        if (remaining == 0) {
            if (got > 0)
                throw Error(in_quotes(source) + " grew while it was being packed");
            return;
        }
        if (got == 0)
            throw Error(in_quotes(source) + " shrank while it was being packed");
        out_.write(std::span(buffer.data(), static_cast<std::size_t>(got)));
        remaining -= static_cast<std::uint64_t>(got);
    }
}

void EntryStreamWriter::add_symlink(std::string_view name, std::string_view target)
{
    check_link_target(name, target);
    write_header(name, ENTRY_SYMLINK);
    out_.write(target);
    out_.write(std::array{std::byte{0}});
}

void EntryStreamWriter::finish()
{
    require_open();
    out_.write(std::array{std::byte{0}});
    finished_ = true;
}

namespace {

// Names in a blob are outside input: cut short (and made printable, as
// every quoted text is).
std::string shown_name(std::string_view name)
{
    return in_quotes(name, SHOWN_NAME_MAX);
}

class EntryStreamReader {
public:
    EntryStreamReader(ZstdFrameReader& reader, EntryVisitor* visitor) : reader_(reader), visitor_(visitor) {}

    // Returns the number of entries, having read the terminator.
    std::size_t walk()
    {
        for (;;) {
            std::string name = read_text("name", ENTRY_TEXT_MAX);
            if (name.empty())
                break;
            check_name(name);
            EntryInfo info;
            info.name = std::move(name);
            info.flags = read_byte("the flags of entry " + shown_name(info.name));
            info.symlink = (info.flags & ENTRY_SYMLINK) != 0;
            info.executable = !info.symlink && (info.flags & ENTRY_EXECUTABLE) != 0;
            if (info.symlink) {
                info.target = read_text("link target of entry " + shown_name(info.name), ENTRY_TEXT_MAX);
                // A later link of the same name replaces this one (the
                // launcher unlinks first): it stays a link either way.
                links_.add(info.name);
                if (visitor_)
                    visitor_->entry(info);
            } else {
                if (links_.contains(info.name))
                    throw BlobProblem("entry " + shown_name(info.name) + " would be written through " +
                                      shown_name(resolved_name(info.name)) +
                                      ", a symbolic link made by an earlier entry");
                std::array<std::byte, ENTRY_SIZE_FIELD> size{};
                read_exactly(size, "the size of entry " + shown_name(info.name));
                info.size = read_u64_le(size);
                if (visitor_)
                    visitor_->entry(info);
                copy_content(info);
            }
            ++entries_;
        }
        if (entries_ == 0)
            throw BlobProblem("the entry stream holds no entry: there is no program to run");
        return entries_;
    }

    // Reads the first entry's name and no further.
    std::string first_name()
    {
        std::string name = read_text("name", ENTRY_TEXT_MAX);
        if (name.empty())
            throw BlobProblem("the entry stream holds no entry: there is no program to run");
        check_name(name);
        return name;
    }

private:
    std::uint8_t read_byte(const std::string& what)
    {
        std::byte byte{};
        if (reader_.read(&byte, 1) != 1)
            throw truncated(what);
        return std::to_integer<std::uint8_t>(byte);
    }

    void read_exactly(std::span<std::byte> bytes, const std::string& what)
    {
        if (reader_.read(bytes.data(), bytes.size()) != bytes.size())
            throw truncated(what);
    }

    BlobProblem truncated(const std::string& what) const
    {
        return BlobProblem("the entry stream is truncated: the frame ends within " + what + " (after " +
                           std::to_string(entries_) + " complete entries)");
    }

    std::string read_text(const std::string& what, std::size_t limit)
    {
        std::string text;
        for (;;) {
            std::byte byte{};
            if (reader_.read(&byte, 1) != 1)
                throw truncated(text.empty() && what == "name" ? "the terminator, where a name would begin"
                                                                : "the " + what + " " + shown_name(text));
            if (byte == std::byte{0})
                return text;
            if (text.size() == limit)
                throw BlobProblem("the " + what + (what == "name" ? " of entry " + std::to_string(entries_ + 1) : "") +
                                  " is longer than " + std::to_string(limit) + " bytes: " + shown_name(text));
            text += static_cast<char>(byte);
        }
    }

    // The launcher's rules for a name: relative, no empty or ".." component,
    // not ending in "." and not below a link that an earlier entry made. The
    // launcher hands names to the kernel as they are, so "./d/x" and "d/./x"
    // go through a link "d" just as "d/x" does: links are remembered, and
    // names compared, as the kernel resolves them.
    void check_name(const std::string& name) const
    {
        if (name.empty() || name.front() == '/')
            throw BlobProblem("entry name " + shown_name(name) + " is absolute");
        const std::vector<NameComponent> components = name_components(name);
        for (const NameComponent& component : components) {
            const NameFault fault = component_fault(component.text);
            if (fault == NameFault::dot_dot_component)
                throw BlobProblem("entry name " + shown_name(name) + " has a '..' component");
            if (fault == NameFault::empty_component)
                throw BlobProblem("entry name " + shown_name(name) + " has an empty component");
        }
        // "d/." is the directory d, through d should it be a link; "." is the
        // extraction directory itself. The launcher can make neither.
        if (components.back().text == ".")
            throw BlobProblem("entry name " + shown_name(name) +
                              " ends in a '.' component: it names a directory, never a file or a link");
        if (const std::optional<std::string> link = links_.link_on_the_way(name))
            throw BlobProblem("entry " + shown_name(name) + " lies below " + shown_name(*link) +
                              ", a symbolic link made by an earlier entry");
    }

    void copy_content(const EntryInfo& info)
    {
        std::vector<std::byte> chunk(1 << 16);
        std::uint64_t remaining = info.size;
        while (remaining > 0) {
            std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
            std::size_t got = reader_.read(chunk.data(), wanted);
            if (visitor_ && got > 0)
                visitor_->content(std::span(chunk.data(), got));
            if (got < wanted)
                throw BlobProblem("entry " + shown_name(info.name) + " says it has " + std::to_string(info.size) +
                                  " bytes, past the end of the entry stream (" +
                                  std::to_string(info.size - remaining + got) + " follow)");
            remaining -= got;
        }
        if (visitor_)
            visitor_->end_of_file();
    }

    ZstdFrameReader& reader_;
    EntryVisitor* visitor_;
    LinkNames links_;
    std::size_t entries_ = 0;
};

} // namespace

std::size_t read_entry_stream(ZstdFrameReader& reader, EntryVisitor* visitor)
{
    return EntryStreamReader(reader, visitor).walk();
}

std::string read_first_entry_name(ZstdFrameReader& reader)
{
    return EntryStreamReader(reader, nullptr).first_name();
}

} // namespace zirven
