/*
 * Keeps a set of names as 128-bit digests in an open-addressed hash table, without the names
 * themselves. A name's digest is folded component by component, so the digest of each leading
 * directory falls out on the way to the full one. add and contains digest the whole name, while
 * link_on_the_way looks up the prefixes as it goes.
 */
#include "zirven/link_names.hpp"

#include "zirven/entry_name.hpp"

#include <cstring>

// Used header-only, as in blob_digest.cpp; GCC's bounds analysis misreads
// the inlined code for short constant inputs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zirven {

namespace {

// Must be a power of two: the probes wrap with size - 1 as a bit mask, and doubling keeps it so.
constexpr std::size_t FIRST_CAPACITY = 64;

// A digest is never the empty mark.
constexpr std::uint64_t ZERO_STANDS_IN = 1;

} // namespace

LinkNames::Digest LinkNames::start()
{
    return {};
}

LinkNames::Digest LinkNames::fold(const Digest& prefix, std::string_view component)
{
    // The component's own digest, then both digests together: a fixed
    // amount of work per component on top of reading its bytes once.
    const XXH128_hash_t own = XXH3_128bits(component.data(), component.size());
    const std::uint64_t words[4] = {prefix.high, prefix.low, own.high64, own.low64};
    const XXH128_hash_t joined = XXH3_128bits(words, sizeof words);
    Digest digest{joined.high64, joined.low64};
    if (digest == Digest{})
        digest.low = ZERO_STANDS_IN;
    return digest;
}

// Empty and "." components are skipped, so "a//./b" and "a/b" get the same digest.
LinkNames::Digest LinkNames::digest_of(std::string_view name)
{
    Digest digest = start();
    for (const NameComponent& component : name_components(name))
        if (!component.text.empty() && component.text != ".")
            digest = fold(digest, component.text);
    return digest;
}

void LinkNames::add(std::string_view name)
{
    insert(digest_of(name));
}

bool LinkNames::contains(std::string_view name) const
{
    return find(digest_of(name));
}

// Returns the shortest stored prefix that a slash follows. For "a/b/c" it tries "a", then "a/b";
// "c" has no slash after it and is not tried.
std::optional<std::string> LinkNames::link_on_the_way(std::string_view name) const
{
    if (count_ == 0)
        return std::nullopt;
    Digest digest = start();
    std::size_t start_of_component = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start_of_component);
        if (slash == std::string_view::npos)
            return std::nullopt;
        const std::string_view component = name.substr(start_of_component, slash - start_of_component);
        start_of_component = slash + 1;
        if (component.empty() || component == ".")
            continue;
        digest = fold(digest, component);
        if (find(digest))
            return resolved_name(name.substr(0, slash));
    }
}

void LinkNames::insert(const Digest& digest)
{
    if (find(digest))
        return;
    // Keeps the table at most half full, so that every probe meets an empty slot and ends. With 64
    // slots, the 33rd digest doubles it to 128.
    if (2 * (count_ + 1) > table_.size()) {
        std::vector<Digest> old = std::move(table_);
        table_.assign(old.empty() ? FIRST_CAPACITY : 2 * old.size(), Digest{});
        // The nested inserts count each kept digest again.
        count_ = 0;
        for (const Digest& kept : old)
            if (!(kept == Digest{}))
                insert(kept);
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = digest.low & mask;; at = (at + 1) & mask) {
        if (table_[at] == Digest{}) {
            table_[at] = digest;
            ++count_;
            return;
        }
    }
}

bool LinkNames::find(const Digest& digest) const
{
    if (table_.empty())
        return false;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = digest.low & mask;; at = (at + 1) & mask) {
        if (table_[at] == digest)
            return true;
        // Digests are not removed one by one, so an empty slot ends the run.
        if (table_[at] == Digest{})
            return false;
    }
}

} // namespace zirven

#pragma GCC diagnostic pop
