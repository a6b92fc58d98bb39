/*
 * Frames a blob on its way to a sink: the magic passes through write() and so counts in size_,
 * which finish() appends as a trailer that does not count itself.
 */
#include "zirven/blob.hpp"

#include "zirven/error.hpp"

#include <array>

namespace zirven {

BlobWriter::BlobWriter(ByteSink& out) : out_(out)
{
    write(std::string_view(BLOB_MAGIC, sizeof BLOB_MAGIC));
}

void BlobWriter::write(std::span<const std::byte> bytes)
{
    if (finished_)
        throw Error("internal: write after the blob trailer");
    out_.write(bytes);
    size_ += bytes.size();
}

void BlobWriter::finish()
{
    if (finished_)
        return;
    std::array<std::byte, BLOB_TRAILER_SIZE> trailer{};
    // Least significant byte first: a size of 0x0102 starts with 02, 01.
    for (std::size_t i = 0; i < trailer.size(); ++i)
        trailer[i] = std::byte(static_cast<unsigned char>(size_ >> (8 * i)));
    out_.write(trailer);
    finished_ = true;
}

} // namespace zirven
