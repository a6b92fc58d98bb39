// The blob around the frame: "QZ", the byte 'Y', the frame, and a u64
// little-endian trailer holding the length of everything before it.
#pragma once

#include "zirven/byte_sink.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zirven {

inline constexpr std::array<std::byte, 3> BLOB_HEADER{std::byte{'Q'}, std::byte{'Z'}, std::byte{'Y'}};
inline constexpr std::size_t BLOB_TRAILER_SIZE = 8;

class BlobWriter final : public ByteSink {
public:
    // Writes the header at once.
    explicit BlobWriter(ByteSink& out);

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override;
    // Writes the trailer.
    void finish();
    // Bytes written so far, header included.
    std::uint64_t size() const noexcept { return size_; }

private:
    ByteSink& out_;
    std::uint64_t size_ = 0;
    bool finished_ = false;
};

} // namespace zirven
