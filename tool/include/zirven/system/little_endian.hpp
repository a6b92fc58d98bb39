// The unsigned 64-bit little-endian numbers of the formats: the payload's
// length, the blob's trailer and the entry sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zirven {

inline std::array<std::byte, 8> u64_le(std::uint64_t value) noexcept
{
    std::array<std::byte, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::byte(static_cast<unsigned char>(value >> (8 * i)));
    return bytes;
}

// The number in the first 8 bytes of bytes, which must hold at least 8.
inline std::uint64_t read_u64_le(std::span<const std::byte> bytes) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = value << 8 | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
}

} // namespace zirven
