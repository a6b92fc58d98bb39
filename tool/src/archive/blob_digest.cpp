#include "zirven/archive/blob_digest.hpp"

#include "zirven/system/error.hpp"

// Debian's libxxhash-dev is used header-only: nothing to link, nothing for
// the package to depend on. GCC's bounds analysis misreads the inlined
// streaming code for short constant inputs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zirven {

struct BlobDigest::State {
    XXH3_state_t xxh3;
};

BlobDigest::BlobDigest() : state_(std::make_unique<State>())
{
    if (XXH3_64bits_reset(&state_->xxh3) != XXH_OK)
        throw Error("internal: cannot start the blob's digest");
}

BlobDigest::~BlobDigest() = default;

void BlobDigest::update(std::span<const std::byte> bytes)
{
    if (XXH3_64bits_update(&state_->xxh3, bytes.data(), bytes.size()) != XXH_OK)
        throw Error("internal: cannot compute the blob's digest");
}

std::uint64_t BlobDigest::value() const
{
    return XXH3_64bits_digest(&state_->xxh3);
}

} // namespace zirven

#pragma GCC diagnostic pop
