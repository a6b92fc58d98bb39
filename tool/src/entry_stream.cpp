/*
 * Writes the entry stream, one entry after another, to out_. An entry is its name, a zero byte and
 * a flags byte; a file goes on with its size and content, a symbolic link with its target and
 * another zero byte. Entries may be added until finish writes the terminator, after which each
 * further call throws.
 */
#include "zirven/entry_stream.hpp"

#include "zirven/entry_name.hpp"
#include "zirven/error.hpp"
#include "zirven/formatting.hpp"
#include "zirven/little_endian.hpp"
#include "zirven/posix_io.hpp"

#include <array>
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
    // The zero byte ends the name, which is written without a length in front.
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
    // write_header asks this again, but only after the source has been opened and examined.
    require_open();
    // O_NOFOLLOW and O_NONBLOCK: should the file have been swapped for a
    // link or a fifo since the directory was read, open must neither follow
    // it nor block on it.
    Fd file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        throw_system_error("cannot read " + in_quotes(source), errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw_system_error("cannot read " + in_quotes(source), errno);
    if (!S_ISREG(status.st_mode))
        throw Error(in_quotes(source) + " is no longer a regular file");

    // The size goes out before the content and cannot be corrected later, so the loop below must
    // deliver exactly this many bytes or throw.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    write_header(name, (status.st_mode & S_IXUSR) != 0 ? ENTRY_EXECUTABLE : 0);
    write_size(size);

    std::vector<std::byte> buffer(READ_CHUNK);
    std::uint64_t remaining = size;
    // One read past the size: it must find the end of the file.
    for (;;) {
        // A file of 300 KiB is asked for 128, 128 and 44 KiB, then for one byte more, which must
        // not come. Short reads only add rounds.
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
    // Checked ahead of the header, so that a bad target leaves no half entry in the stream.
    check_link_target(name, target);
    write_header(name, ENTRY_SYMLINK);
    out_.write(target);
    out_.write(std::array{std::byte{0}});
}

void EntryStreamWriter::finish()
{
    require_open();
    // A zero byte where a name would begin reads as an empty name, which marks the end.
    out_.write(std::array{std::byte{0}});
    finished_ = true;
}

} // namespace zirven
