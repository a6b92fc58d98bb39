// File descriptors and the loops around read(2) and write(2) that every
// caller needs: short transfers, EINTR, and a descriptor closed on every way
// out. Failures come back as errno values, so that each caller names the
// file in its own words.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zirven {

// A file as the kernel knows it, whatever its names.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Calls call() again for as long as it fails with EINTR (a signal arrived
// before the call could finish): the tool's one place for that retry.
// Returns the last result; errno is the call's own on a failure (a negative
// result).
template <typename Call>
auto retry_on_eintr(Call call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Owns a file descriptor (-1 for none) and closes it when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes the descriptor, ignoring any failure.
    void reset() noexcept;
    // Closes the descriptor and returns 0, or the errno of a failed close.
    // Either way the descriptor is gone (Linux releases it even when close
    // fails, EINTR included), so a failure must never be retried; a full
    // disk shows on some file systems only here.
    int close() noexcept;

private:
    int fd_;
};

// Writes all of bytes to fd at its file offset, through short writes and
// EINTR. Returns 0, or the errno of the write that failed.
int write_all(int fd, std::span<const std::byte> bytes) noexcept;

// Writes all of bytes to fd at offset, through short writes and EINTR,
// leaving the file offset alone. Returns 0, or the errno of the write that
// failed.
int write_all_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept;

// A file being written, through a descriptor that it owns. Every failure is
// an Error "cannot write '<path>'".
class OutputFile {
public:
    OutputFile(std::filesystem::path path, Fd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    bool is_open() const noexcept { return fd_.valid(); }
    // At the file offset.
    void write(std::span<const std::byte> bytes);
    void write_at(std::span<const std::byte> bytes, std::uint64_t offset);
    // Reports what close(2) reports, EINTR aside (the descriptor is gone and
    // the data queued): on some file systems a full disk shows only here.
    void close();

private:
    std::filesystem::path path_;
    Fd fd_;
};

// One read(2) into buffer, repeated on EINTR: the bytes read (0 at the end
// of the file), or -1 with errno set.
ssize_t read_some(int fd, std::span<std::byte> buffer) noexcept;

// One pread(2) into buffer at offset, repeated on EINTR, the file offset
// left alone: the bytes read (fewer near the end of the file, 0 past it), or
// -1 with errno set.
ssize_t read_some_at(int fd, std::span<std::byte> buffer, std::uint64_t offset) noexcept;

// Opens path read-only and close-on-exec, without blocking (a FIFO would
// wait for a writer), with extra_flags added (O_NOFOLLOW, say), and checks
// through the descriptor that it is a regular file; status receives what
// fstat(2) said. Throws Error "cannot read <shown>: <reason>" when it cannot
// be opened or examined, and "<shown> <not_regular>" for anything else than
// a regular file. shown is the file as messages name it ("'<path>'").
Fd open_regular_file(const std::filesystem::path& path, const std::string& shown, struct stat& status,
                     int extra_flags = 0, std::string_view not_regular = "is not a regular file");

// This process's file mode creation mask. (Reading it means setting it: the
// process must not create files in another thread meanwhile.)
mode_t current_umask() noexcept;

// A regular file mapped read-only, whole: a file of any size costs address
// space rather than memory, and its pages are read as they are used. Should
// the file's owner truncate it meanwhile, reading past its new end raises
// SIGBUS, as with any mapping.
class MappedFile {
public:
    MappedFile() noexcept = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Opens path without blocking (a FIFO would wait for a writer) and maps
    // it; status (when given) receives what fstat(2) said of the opened
    // file. Throws Error "cannot read '<path>'" on a failure and "'<path>' is
    // not a regular file" for a FIFO, a device, a directory or a socket.
    static MappedFile open(const std::filesystem::path& path, struct stat* status = nullptr);

    // Valid while this object lives, also after it was moved from.
    std::span<const std::byte> bytes() const noexcept { return {static_cast<const std::byte*>(address_), size_}; }

private:
    MappedFile(void* address, std::size_t size) noexcept : address_(address), size_(size) {}
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// Which files read_whole_file accepts.
enum class FileKinds { regular_only, any };

// The whole content of the file at path, opened without blocking, so that a
// FIFO is refused at once with regular_only. Messages name the file as
// "<what> '<path>'" ("'<path>'" when what is empty): "cannot read ..." on a
// failure, "... is not a regular file" when kinds is regular_only and it is
// something else. Throws Error.
std::vector<std::byte> read_whole_file(const std::filesystem::path& path, std::string_view what, FileKinds kinds);

} // namespace zirven
