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

enum class ControlBytes { kept, replaced };

// "'<text>'", the form every message quotes a name or a path in. Text longer
// than at_most bytes is cut there, with "..." before the closing quote. With
// ControlBytes::replaced, bytes below 0x20 show as '?': names read from
// damaged data must not move a terminal's cursor.
std::string in_quotes(std::string_view text, std::size_t at_most = std::string_view::npos,
                   ControlBytes controls = ControlBytes::kept);

// A path, quoted whole. (A template, so that a string never picks it.)
template <std::same_as<std::filesystem::path> Path>
std::string in_quotes(const Path& path)
{
    return in_quotes(std::string_view(path.native()));
}

// "1.5 MiB" and the like; plain bytes below 1 KiB ("512 B").
std::string human_bytes(std::uint64_t bytes);

} // namespace zirven
