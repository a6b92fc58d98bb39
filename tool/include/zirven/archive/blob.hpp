// The blob around the frame: BLOB_MAGIC, the frame, and a trailer holding
// the length of everything before it (see zirven/format.h); written, and
// read back whole with every check.
#pragma once

#include "zirven/archive/byte_sink.hpp"
#include "zirven/archive/entry_stream.hpp"
#include "zirven/format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zirven {

class BlobWriter final : public ByteSink {
public:
    // Writes the magic at once.
    explicit BlobWriter(ByteSink& out);

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override;
    // Writes the trailer.
    void finish();
    // Bytes written so far, magic included.
    std::uint64_t size() const noexcept { return size_; }

private:
    ByteSink& out_;
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

// Whether bytes start with BLOB_MAGIC.
bool starts_with_blob_magic(std::span<const std::byte> bytes);

// What is wrong with the framing of a blob of size bytes whose first bytes
// are head and whose last ones are tail (BLOB_TRAILER_SIZE of them at
// least): no BLOB_MAGIC first, no room for the trailer, or a trailer that
// does not give the length before it; nothing when it is framed so. The
// frame inside is not looked at.
std::optional<std::string> blob_framing_fault(std::span<const std::byte> head, std::span<const std::byte> tail,
                                              std::uint64_t size);

struct BlobSummary {
    std::size_t entries = 0;
    std::uint64_t decoded_bytes = 0;  // the entry stream, terminator included
    std::uint64_t blob_bytes = 0;
    std::uint64_t window_size = 0;
    bool checksum = false;
};

// Checks the header, the trailer, the frame (and its checksum when it has
// one), every entry, the terminator as the last decoded byte and that the
// frame ends right before the trailer. Entries go to visitor (may be null)
// as they are decoded. Throws BlobProblem naming the first problem.
BlobSummary walk_blob(std::span<const std::byte> blob, EntryVisitor* visitor);

// The name of blob's first entry (the program that the launcher runs),
// decoding no more of the frame than that takes. Throws BlobProblem when the
// framing is damaged, the stream holds no entry or the name breaks the
// launcher's rules.
std::string first_entry_name(std::span<const std::byte> blob);

} // namespace zirven
