// The blob around the frame: BLOB_MAGIC, the frame, and a trailer holding
// the length of everything before it (see zirven/format.h).
#pragma once

#include "zirven/byte_sink.hpp"
#include "zirven/format.h"

#include <cstdint>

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

} // namespace zirven
