#include "zirven/archive/launcher_settings.hpp"

#include "zirven/system/error.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zirven {

namespace {

void put_text(std::span<std::byte> field, std::string_view text, const char* what)
{
    // The last byte of the field stays zero: the launcher relies on it.
    if (text.size() >= field.size() || text.find('\0') != std::string_view::npos)
        throw Error(std::string(what) + " does not fit the launcher's settings: " + std::to_string(text.size()) +
                    " bytes, at most " + std::to_string(field.size() - 1) + " and no NUL");
    std::memcpy(field.data(), text.data(), text.size());
}

std::optional<std::string> get_text(std::span<const std::byte> field)
{
    const auto* begin = reinterpret_cast<const char*>(field.data());
    const auto* end = std::find(begin, begin + field.size(), '\0');
    if (end == begin + field.size())
        return std::nullopt;
    return std::string(begin, end);
}

void put_list(std::span<std::byte> field, const std::vector<std::string>& texts, const char* what)
{
    std::size_t at = SETTINGS_LIST_COUNT_SIZE;
    for (const std::string& text : texts) {
        if (text.find('\0') != std::string::npos || text.size() + 1 > field.size() - at)
            throw Error(std::string(what) + " do not fit the launcher's settings: at most " +
                        std::to_string(field.size() - SETTINGS_LIST_COUNT_SIZE) +
                        " bytes with a NUL after each, and no NUL inside one");
        std::memcpy(field.data() + at, text.data(), text.size());
        at += text.size() + 1;
    }
    field[0] = std::byte(texts.size() & 0xff);
    field[1] = std::byte(texts.size() >> 8);
}

std::vector<std::string> get_list(std::span<const std::byte> field)
{
    const std::size_t count = std::to_integer<std::size_t>(field[0]) | std::to_integer<std::size_t>(field[1]) << 8;
    std::vector<std::string> texts;
    std::size_t at = SETTINGS_LIST_COUNT_SIZE;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::string> text = get_text(field.subspan(at));
        if (!text)
            return {};
        at += text->size() + 1;
        texts.push_back(std::move(*text));
    }
    return texts;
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
    for (std::size_t i = 0; i < SETTINGS_DIGEST_SIZE; ++i)
        bytes[SETTINGS_DIGEST_OFFSET + i] = std::byte((settings.digest >> (8 * i)) & 0xff);
    put_list(bytes.subspan(SETTINGS_ARGUMENTS_OFFSET, SETTINGS_ARGUMENTS_SIZE), settings.start_arguments,
             "the start command's arguments");
    put_list(bytes.subspan(SETTINGS_ENVIRONMENT_OFFSET, SETTINGS_ENVIRONMENT_SIZE), settings.environment,
             "the bundle's environment variables");
    put_list(bytes.subspan(SETTINGS_FILLED_OFFSET, SETTINGS_FILLED_SIZE), settings.filled_entries,
             "the names of the files that name the bundle's directory");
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
    LauncherSettings settings;
    settings.extract_template = *templ;
    settings.main_name = *main;
    if (section.size() >= SETTINGS_ARGUMENTS_OFFSET) {
        settings.flags = std::to_integer<std::uint8_t>(section[SETTINGS_FLAGS_OFFSET]);
        for (std::size_t i = 0; i < SETTINGS_DIGEST_SIZE; ++i)
            settings.digest |= std::to_integer<std::uint64_t>(section[SETTINGS_DIGEST_OFFSET + i]) << (8 * i);
    }
    if (section.size() >= SETTINGS_ENVIRONMENT_OFFSET)
        settings.start_arguments = get_list(section.subspan(SETTINGS_ARGUMENTS_OFFSET, SETTINGS_ARGUMENTS_SIZE));
    if (section.size() >= SETTINGS_SIZE) {
        settings.environment = get_list(section.subspan(SETTINGS_ENVIRONMENT_OFFSET, SETTINGS_ENVIRONMENT_SIZE));
        settings.filled_entries = get_list(section.subspan(SETTINGS_FILLED_OFFSET, SETTINGS_FILLED_SIZE));
    }
    return settings;
}

} // namespace zirven
