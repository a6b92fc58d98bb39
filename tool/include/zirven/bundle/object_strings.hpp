// Strings inside objects: the NUL-terminated texts among a program's or a
// library's bytes (paths, variables' names) as a bundle finds, renames and
// seals them, in place and at the same length, so that nothing in the
// object moves. A linker may keep a string only as the tail of a longer
// one (its string merging: "LIB" inside "PERL5LIB"), so a string counts
// only where it stands whole, and what is written over a string keeps the
// bytes that such a tail may share.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// Whether c is printable ASCII, a space to '~': what the strings looked
// for are made of. Any other byte (a NUL, a byte of code) ends a string or
// stands before one.
constexpr bool printable_byte(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Whether a string that starts at at in text starts there whole: no
// printable byte precedes it, so it is not the tail of a longer one.
bool starts_whole_string(std::string_view text, std::size_t at);

// The whole strings of bytes that start with first and end at a NUL, made
// of printable bytes and of the bytes in also, in the order they stand;
// their NUL is left out. They are views into bytes.
std::vector<std::string_view> whole_strings(std::span<const std::byte> bytes, char first, std::string_view also = {});

// How bytes hold a string followed by its NUL.
enum class StringHold {
    absent,
    tail_only,  // only as the tail of longer strings
    whole,      // whole at least once
};
StringHold string_hold(std::span<const std::byte> bytes, std::string_view string);

// Writes to over every whole NUL-terminated from in bytes; returns how many
// it replaced. Throws Error unless to is as long as from.
std::size_t replace_whole_strings(std::vector<std::byte>& bytes, std::string_view from, std::string_view to);

// A path that exists nowhere, as long as path (absolute, at least two
// bytes), which keeps path's last component and what follows it in place:
// a linker may have made another string of that tail ("fontconfig", the
// XML configuration's doctype, at the end of "/var/cache/fontconfig").
// What comes before is made "/proc/-" where there is room for it (nothing
// can be made below /proc, nor is anything there named with a '-'),
// keeping path's bytes from the eighth on: "/var/cache/fontconfig" becomes
// "/proc/-che/fontconfig". A shorter directory part becomes '/' and dashes
// ("/etc/ld.so.cache" becomes "/---/ld.so.cache"), a top directory that
// only root could make, and so does a path of one component ("/usr" becomes
// "/---"), which has no tail to keep.
std::string sealed_path(std::string_view path);

// A compiled-in text sealed: a path as sealed_path makes it, and in a list
// of them (joined by ':') every element that is an absolute path, each at
// its own place, so that no element of the list leads to the machine.
std::string sealed_text(std::string_view text);

// Whether text starts with a path that sealed_path made: "/proc/-", or '/'
// and dashes up to a '/', a ':' or its end.
bool is_sealed_path(std::string_view text);

// Whether bytes hold, as a whole string, one that starts with a sealed
// path. No file of a distribution names such a path; the sealing of a
// bundle's loader, libc and the objects that recipes match leaves one.
bool holds_sealed_path(std::span<const std::byte> bytes);

// Seals every whole NUL-terminated text in bytes (sealed_text); returns how
// many it replaced.
std::size_t seal_whole_strings(std::vector<std::byte>& bytes, std::string_view text);

} // namespace zirven
