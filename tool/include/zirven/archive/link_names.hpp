// The links that a blob's entries made so far, as the reader of the entry
// stream remembers them to refuse an entry written through one. A blob is
// small and its names decode to much more (a few megabytes of frame can
// hold a million names of a kilobyte each), so the names are not kept:
// each link is a 64-bit digest of its components (8 bytes, in a table at
// most three quarters full), and the memory grows with the number of links,
// never with the length of their names. Two names of one digest count as
// one: a blob may then be refused wrongly (by odds of 2^-64 a pair, unless
// it was made so on purpose, which harms only its maker), but never passed
// where it should be refused.
#pragma once

#include "zirven/format.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

class LinkNames {
public:
    // Remembers the link that name makes, as the kernel resolves it ("." and
    // empty components skipped, so "./d" is "d"). A name without ".."
    // components.
    void add(std::string_view name);

    // Whether name resolves to a link added before.
    bool contains(std::string_view name) const;

    // The first directory on name's way (a leading run of its components,
    // the last one left out) that resolves to a link added before, as
    // resolved_name shows it; nothing when there is none. Reads name once,
    // whatever its number of components: the digest of each leading run is
    // on the way to the next one's.
    std::optional<std::string> link_on_the_way(std::string_view name) const;

private:
    using Digest = std::uint64_t;

    // The digest of name's resolved form, "." and empty components skipped.
    static Digest digest_of(std::string_view name, std::size_t* depth);

    void insert(Digest digest);
    bool find(Digest digest) const;

    // Open addressing, linear probing, at most three quarters full; the zero
    // digest marks an empty place (a digest that is zero is stored as another).
    std::vector<Digest> table_;
    std::size_t count_ = 0;
    // The numbers of components that links have: a leading run of another
    // length is no link, and needs neither a digest nor a look-up.
    std::bitset<ENTRY_TEXT_MAX / 2 + 2> depths_;
};

} // namespace zirven
