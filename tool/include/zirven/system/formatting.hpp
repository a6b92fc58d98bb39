// How messages and summaries show names, paths and sizes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zirven {

// How much of a long entry name a message shows.
inline constexpr std::size_t SHOWN_NAME_MAX = 60;

// text as it may be written to a terminal: valid UTF-8 stays as it is,
// except the C0 controls, DEL, the C1 controls (U+0080 to U+009F, which
// some terminals obey like ESC sequences) and the direction controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, which make a
// terminal show text in another order); those, every byte that is not
// part of valid UTF-8 (a raw 0x80 to 0x9f among them) and the backslash
// itself show as "\xNN", one per byte. Names and link targets read from a
// file, and names found on disk, can hold anything.
std::string printable(std::string_view text);

// "'<text>'", the form every message quotes a name or a path in, through
// printable. Text longer than at_most bytes is cut there (before a UTF-8
// sequence that would be split), with "..." before the closing quote.
std::string in_quotes(std::string_view text, std::size_t at_most = std::string_view::npos);

// A path, quoted whole. (A template, so that a string never picks it.)
template <std::same_as<std::filesystem::path> Path>
std::string in_quotes(const Path& path)
{
    return in_quotes(std::string_view(path.native()));
}

// "1.5 MiB" and the like; plain bytes below 1 KiB ("512 B").
std::string human_bytes(std::uint64_t bytes);

// "1 entry", "N entries".
std::string entries_text(std::size_t count);

// part of whole as "12.3%"; "-" when whole is 0.
std::string percent(std::uint64_t part, std::uint64_t whole);

} // namespace zirven
