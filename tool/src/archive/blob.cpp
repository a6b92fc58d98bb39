// The frame header's fields (window size, checksum flag) are in zstd's
// static-linking part of the interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "zirven/archive/blob.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/little_endian.hpp"
#include "zirven/archive/zstd_frame.hpp"

#include <cstring>

namespace zirven {

// The magic goes through write, so that size_ counts it and the trailer covers it too.
BlobWriter::BlobWriter(ByteSink& out) : out_(out)
{
    write(std::string_view(BLOB_MAGIC, sizeof BLOB_MAGIC));
}

void BlobWriter::write(std::span<const std::byte> bytes)
{
    // The trailer must be the blob's last 8 bytes, which is where blob_framing_fault looks for it.
    if (finished_)
        throw Error("internal: write after the blob trailer");
    out_.write(bytes);
    size_ += bytes.size();
}

void BlobWriter::finish()
{
    if (finished_)
        return;
    static_assert(BLOB_TRAILER_SIZE == sizeof(std::uint64_t), "the trailer is one 64-bit number");
    // Goes straight to out_, not through write, so the number leaves the trailer itself out: after
    // 100 bytes it says 100, and the blob is 108 bytes long.
    out_.write(u64_le(size_));
    finished_ = true;
}

namespace {

// The frame inside blob, its framing and frame header checked; fills in
// summary's sizes and header fields.
std::span<const std::byte> checked_frame(std::span<const std::byte> blob, BlobSummary& summary)
{
    summary.blob_bytes = blob.size();
    // The whole blob serves as both head and tail. Passing this check also proves it long enough
    // for the subtraction below, which would otherwise wrap around.
    if (std::optional<std::string> fault = blob_framing_fault(blob, blob, blob.size()))
        throw BlobProblem(*fault);
    const auto frame = blob.subspan(BLOB_FRAME_OFFSET, blob.size() - BLOB_FRAME_OFFSET - BLOB_TRAILER_SIZE);

    ZSTD_frameHeader header{};
    const std::size_t header_result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    // Errors are tested first because they are nonzero too; any other nonzero result is the number
    // of bytes zstd needs to read the header.
    if (ZSTD_isError(header_result))
        throw BlobProblem(std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(header_result));
    if (header_result != 0)
        throw BlobProblem("the zstd frame is truncated: its header is incomplete");
    if (header.frameType != ZSTD_frame)
        throw BlobProblem("the blob holds a skippable frame, not a zstd frame with data");
    summary.window_size = header.windowSize;
    summary.checksum = header.checksumFlag != 0;
    return frame;
}

} // namespace

bool starts_with_blob_magic(std::span<const std::byte> bytes)
{
    return bytes.size() >= sizeof BLOB_MAGIC && std::memcmp(bytes.data(), BLOB_MAGIC, sizeof BLOB_MAGIC) == 0;
}

// Needs only the two ends of a blob, so head and tail may be separate pieces: head starts with its
// first bytes, tail ends with its last, and size is that of the whole.
std::optional<std::string> blob_framing_fault(std::span<const std::byte> head, std::span<const std::byte> tail,
                                              std::uint64_t size)
{
    if (!starts_with_blob_magic(head))
        return "the blob does not start with \"QZY\"";
    // Must come before the trailer is read: tail.last needs 8 bytes, and the subtraction from size
    // must not wrap.
    if (size < BLOB_FRAME_OFFSET + BLOB_TRAILER_SIZE || tail.size() < BLOB_TRAILER_SIZE)
        return "the blob has " + std::to_string(size) + " bytes, too few for its header, a frame and its trailer";
    const std::uint64_t trailer = read_u64_le(tail.last(BLOB_TRAILER_SIZE));
    if (trailer != size - BLOB_TRAILER_SIZE)
        return "the trailer does not match: it says " + std::to_string(trailer) + " bytes, but " +
               std::to_string(size - BLOB_TRAILER_SIZE) + " precede it";
    return std::nullopt;
}

std::string first_entry_name(std::span<const std::byte> blob)
{
    BlobSummary summary;
    ZstdFrameReader reader(checked_frame(blob, summary));
    return read_first_entry_name(reader);
}

// Reads the entries first, then insists that nothing follows them, either inside the frame or
// between the frame and the trailer. Faults found here are thrown as BlobProblem.
BlobSummary walk_blob(std::span<const std::byte> blob, EntryVisitor* visitor)
{
    BlobSummary summary;
    const auto frame = checked_frame(blob, summary);
    ZstdFrameReader reader(frame);
    summary.entries = read_entry_stream(reader, visitor);
    summary.decoded_bytes = reader.decoded();
    // The launcher stops at the terminator; anything the frame holds after it
    // is never looked at, and a checksum is only verified when the decoder
    // gets there in the same call.
    if (const std::uint64_t extra = reader.drain(); extra > 0)
        throw BlobProblem(std::to_string(extra) + " bytes follow the terminator inside the frame");
    // Compared only after the drain; before it, part of the frame itself could still be unread.
    if (reader.consumed() < frame.size())
        throw BlobProblem(std::to_string(frame.size() - reader.consumed()) +
                          " bytes of data follow the frame, before the trailer");
    return summary;
}

} // namespace zirven
