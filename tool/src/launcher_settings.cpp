/*
 * Converts launcher settings to and from a fixed-size byte section holding two NUL-terminated
 * texts and a flags byte. encode_settings throws on text that does not fit, while decode_settings
 * returns nullopt for a section it cannot read.
 */
#include "zirven/launcher_settings.hpp"

#include "zirven/error.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zirven {

namespace {

// Copies no terminator, so the field must arrive zeroed, as encode_settings provides. A 16-byte
// field takes at most 15 bytes of text.
void put_text(std::span<std::byte> field, std::string_view text, const char* what)
{
    // The last byte of the field stays zero: the launcher relies on it.
    if (text.size() >= field.size() || text.find('\0') != std::string_view::npos)
        throw Error(std::string(what) + " does not fit the launcher's settings: " + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(field.size() - 1) + " and no NUL");
    std::memcpy(field.data(), text.data(), text.size());
}

// A field without a NUL is malformed and gives nullopt; one that starts with NUL gives an empty
// string.
std::optional<std::string> get_text(std::span<const std::byte> field)
{
    const auto* begin = reinterpret_cast<const char*>(field.data());
    const auto* end = std::find(begin, begin + field.size(), '\0');
    if (end == begin + field.size())
        return std::nullopt;
    return std::string(begin, end);
}

} // namespace

std::array<std::byte, SETTINGS_SIZE> encode_settings(const LauncherSettings& settings)
{
    std::array<std::byte, SETTINGS_SIZE> section{};
    std::span<std::byte> bytes(section);
    put_text(bytes.subspan(SETTINGS_TEMPLATE_OFFSET, SETTINGS_TEMPLATE_SIZE), settings.extract_template,
             "the extraction template");
    put_text(bytes.subspan(SETTINGS_MAIN_OFFSET, SETTINGS_MAIN_SIZE), settings.main_name, "the main entry's name");
    bytes[SETTINGS_FLAGS_OFFSET] = std::byte{settings.flags};
    return section;
}

std::optional<LauncherSettings> decode_settings(std::span<const std::byte> section)
{
    if (section.size() < SETTINGS_FLAGS_OFFSET)
        return std::nullopt;
    std::optional<std::string> templ = get_text(section.subspan(SETTINGS_TEMPLATE_OFFSET, SETTINGS_TEMPLATE_SIZE));
    std::optional<std::string> main = get_text(section.subspan(SETTINGS_MAIN_OFFSET, SETTINGS_MAIN_SIZE));
    if (!templ || !main)
        return std::nullopt;
    // A section that stops short of SETTINGS_SIZE but passed the check above is still accepted,
    // with flags taken as 0.
    const auto flags = section.size() >= SETTINGS_SIZE ? std::to_integer<std::uint8_t>(section[SETTINGS_FLAGS_OFFSET]) : 0;
    return LauncherSettings{*templ, *main, static_cast<std::uint8_t>(flags)};
}

} // namespace zirven
