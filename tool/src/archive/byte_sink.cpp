/*
 * Writes bytes to a file that must not exist beforehand: constructing the sink creates it, and
 * writing when the file is not open throws.
 */
#include "zirven/archive/byte_sink.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <cerrno>
#include <fcntl.h>

namespace zirven {

namespace {

Fd create_new(const std::filesystem::path& path)
{
    // O_EXCL makes open fail if the path exists, even as a dangling symbolic link, so nothing
    // already there is overwritten.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
        throw_system_error("cannot create " + in_quotes(path), errno);
    return fd;
}

} // namespace

FileSink::FileSink(const std::filesystem::path& path) : file_(path, create_new(path)) {}

void FileSink::write(std::span<const std::byte> bytes)
{
    if (!file_.is_open())
        throw Error("internal: write to closed file " + in_quotes(file_.path()));
    file_.write(bytes);
}

void FileSink::close()
{
    file_.close();
}

} // namespace zirven
