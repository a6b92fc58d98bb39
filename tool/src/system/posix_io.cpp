/*
 * Wraps POSIX descriptors, whole-buffer writes, file reading and read-only mappings. The low-level
 * functions are noexcept and report failure through an errno value or a negative result;
 * OutputFile, read_whole_file and MappedFile turn that into an Error that names the path. Fd and
 * MappedFile each own one resource, and a move leaves the source empty, so that it is released
 * once.
 */
#include "zirven/system/posix_io.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zirven {

int write_all_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept
{
    // pwrite may take fewer bytes than offered: if 4 of 10 go out at offset 100, the next round
    // writes the other 6 at 104.
    while (!bytes.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
        if (written < 0)
            return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return 0;
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test, a move onto itself would close the descriptor and leave -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() noexcept
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int Fd::close() noexcept
{
    // Given up before the close, so that the destructor cannot close the same number again, which
    // by then may belong to another file.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0)
        return errno;
    return 0;
}

int write_all(int fd, std::span<const std::byte> bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t written = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0)
            return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}


void OutputFile::write(std::span<const std::byte> bytes)
{
    if (int error = write_all(fd_.get(), bytes))
        throw_system_error("cannot write " + in_quotes(path_), error);
}

void OutputFile::write_at(std::span<const std::byte> bytes, std::uint64_t offset)
{
    if (int error = write_all_at(fd_.get(), bytes, offset))
        throw_system_error("cannot write " + in_quotes(path_), error);
}

void OutputFile::close()
{
    // On Linux the descriptor is already released when close reports EINTR, so there is nothing to
    // repeat.
    if (int error = fd_.close(); error != 0 && error != EINTR)
        throw_system_error("cannot write " + in_quotes(path_), error);
}

ssize_t read_some(int fd, std::span<std::byte> buffer) noexcept
{
    return retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

ssize_t read_some_at(int fd, std::span<std::byte> buffer, std::uint64_t offset) noexcept
{
    return retry_on_eintr([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
}

Fd open_regular_file(const std::filesystem::path& path, const std::string& shown, struct stat& status,
                     int extra_flags, std::string_view not_regular)
{
    // With O_NONBLOCK, opening a pipe that has no writer returns at once instead of hanging before
    // the type check below can refuse it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
    if (!fd.valid())
        throw_system_error("cannot read " + shown, errno);
    // Asks the open descriptor, not the path, so the answer holds for the file that will be read
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0)
        throw_system_error("cannot read " + shown, errno);
    if (!S_ISREG(status.st_mode))
        throw Error(shown + " " + std::string(not_regular));
    return fd;
}

mode_t current_umask() noexcept
{
    // The mask cannot be read without being set, so it is put to 0 for a moment and restored. It
    // belongs to the whole process, other threads included.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::vector<std::byte> read_whole_file(const std::filesystem::path& path, std::string_view what, FileKinds kinds)
{
    const std::string shown = what.empty() ? in_quotes(path) : std::string(what) + " " + in_quotes(path);
    std::vector<std::byte> bytes;
    struct stat status {};
    Fd fd;
    if (kinds == FileKinds::regular_only) {
        fd = open_regular_file(path, shown, status);
        // Only saves reallocations: the loop below reads until the end of the file, so one that
        // has grown or shrunk since still comes out right.
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    } else {
        fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            throw_system_error("cannot read " + shown, errno);
        if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode))
            bytes.reserve(static_cast<std::size_t>(status.st_size));
        else  // Anything goes: a pipe is read to its end, as a plain open would.
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    std::vector<std::byte> chunk(64 * 1024);
    for (;;) {
        ssize_t got = read_some(fd.get(), chunk);
        if (got < 0)
            throw_system_error("cannot read " + shown, errno);
        if (got == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
}

MappedFile::~MappedFile()
{
    if (address_ != nullptr)
        ::munmap(address_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        if (address_ != nullptr)
            ::munmap(address_, size_);
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile MappedFile::open(const std::filesystem::path& path, struct stat* opened)
{
    struct stat status {};
    const Fd fd = open_regular_file(path, in_quotes(path), status);
    // Filled in before the return for an empty file, so the caller gets the status in that case
    // too.
    if (opened != nullptr)
        *opened = status;
    // mmap refuses a length of 0, so an empty file becomes an object without a mapping, which the
    // destructor leaves alone.
    if (status.st_size == 0)
        return {};
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED)
        throw_system_error("cannot read " + in_quotes(path), errno);
    // The mapping stays valid after fd is closed on return.
    return {address, size};
}

} // namespace zirven
