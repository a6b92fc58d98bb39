#include "zirven/archive/link_names.hpp"

#include "zirven/archive/entry_name.hpp"

#include <algorithm>

// Used header-only, as in blob_digest.cpp; GCC's bounds analysis misreads
// the inlined code for short constant inputs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zirven {

namespace {

constexpr std::size_t FIRST_CAPACITY = 64;

// A digest is never the empty mark.
constexpr std::uint64_t ZERO_STANDS_IN = 1;

// The digest of a resolved name as its components come, joined by single
// slashes: at any point, that of the leading run given so far. Two
// polynomial hashes of the bytes (modulo 2^64, as good as any for names that
// were not made to collide: made so, they only refuse their own blob) cost a
// multiplication per byte, and XXH3 mixes them with the length into the
// value only where a look-up needs one.
class ResolvedDigest {
public:
    // Adds component unless it is "." or empty (which the kernel skips);
    // returns whether it was added.
    bool add(std::string_view component)
    {
        if (component.empty() || component == ".")
            return false;
        if (depth_ > 0)
            feed('/');
        for (const char c : component)
            feed(c);
        ++depth_;
        return true;
    }

    // Components added so far.
    std::size_t depth() const { return depth_; }

    std::uint64_t value() const
    {
        const std::uint64_t words[3] = {first_, second_, length_};
        const std::uint64_t mixed = XXH3_64bits(words, sizeof words);
        return mixed == 0 ? ZERO_STANDS_IN : mixed;
    }

private:
    void feed(char c)
    {
        // One more than the byte, so that a NUL counts.
        const std::uint64_t symbol = static_cast<unsigned char>(c) + 1u;
        first_ = first_ * 0x9e3779b97f4a7c15u + symbol;
        second_ = second_ * 0xc2b2ae3d27d4eb4fu + symbol;
        ++length_;
    }

    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    std::uint64_t length_ = 0;
    std::size_t depth_ = 0;
};

} // namespace

LinkNames::Digest LinkNames::digest_of(std::string_view name, std::size_t* depth)
{
    ResolvedDigest digest;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        digest.add(name.substr(start, slash - start));
        start = slash + 1;
    }
    *depth = digest.depth();
    return digest.value();
}

void LinkNames::add(std::string_view name)
{
    std::size_t depth = 0;
    const Digest digest = digest_of(name, &depth);
    if (depth < depths_.size())
        depths_.set(depth);
    insert(digest);
}

bool LinkNames::contains(std::string_view name) const
{
    std::size_t depth = 0;
    const Digest digest = digest_of(name, &depth);
    return depth < depths_.size() && depths_.test(depth) && find(digest);
}

std::optional<std::string> LinkNames::link_on_the_way(std::string_view name) const
{
    if (count_ == 0)
        return std::nullopt;
    ResolvedDigest digest;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            return std::nullopt;
        const bool added = digest.add(name.substr(start, slash - start));
        start = slash + 1;
        if (!added || digest.depth() >= depths_.size() || !depths_.test(digest.depth()))
            continue;
        if (find(digest.value()))
            return resolved_name(name.substr(0, slash));
    }
}

void LinkNames::insert(Digest digest)
{
    if (find(digest))
        return;
    if (4 * (count_ + 1) > 3 * table_.size()) {
        std::vector<Digest> old = std::move(table_);
        table_.assign(old.empty() ? FIRST_CAPACITY : 2 * old.size(), Digest{});
        count_ = 0;
        for (const Digest kept : old)
            if (kept != Digest{})
                insert(kept);
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = digest & mask;; at = (at + 1) & mask) {
        if (table_[at] == Digest{}) {
            table_[at] = digest;
            ++count_;
            return;
        }
    }
}

bool LinkNames::find(Digest digest) const
{
    if (table_.empty())
        return false;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = digest & mask;; at = (at + 1) & mask) {
        if (table_[at] == digest)
            return true;
        if (table_[at] == Digest{})
            return false;
    }
}

} // namespace zirven

#pragma GCC diagnostic pop
