// A 64-bit digest of a blob's bytes (XXH3-64, seed 0), computed while the
// blob streams past: it names a cached extraction directory, so that a
// changed payload never reuses a copy unpacked from an older one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zirven {

class BlobDigest {
public:
    BlobDigest();
    ~BlobDigest();
    BlobDigest(const BlobDigest&) = delete;
    BlobDigest& operator=(const BlobDigest&) = delete;

    void update(std::span<const std::byte> bytes);
    // The digest of everything passed to update so far; more may follow.
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zirven
