/*
 * Writes bytes to a newly created file through a descriptor that the object owns from its
 * constructor until close or the destructor. After close fd_ is -1, and write throws.
 */
#include "zirven/byte_sink.hpp"

#include "zirven/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zirven {

FileSink::FileSink(const std::filesystem::path& path) : path_(path)
{
    // O_EXCL makes an existing path, even a symbolic link, an error instead of overwriting it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw_system_error("cannot create " + in_quotes(path), errno);
}

FileSink::~FileSink()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void FileSink::write(std::span<const std::byte> bytes)
{
    if (fd_ < 0)
        throw Error("internal: write to closed file " + in_quotes(path_));
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("cannot write " + in_quotes(path_), errno);
        }
        // A write may take fewer bytes than asked: of 10 with 4 written, the loop goes on with 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void FileSink::close()
{
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails: never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        throw_system_error("cannot write " + in_quotes(path_), errno);
}

} // namespace zirven
