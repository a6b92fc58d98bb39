/*
 * Converts LauncherSettings to and from the fixed-size byte section that the launcher reads, where
 * each field has its own offset. Encoding starts from a zeroed section and throws when a value
 * does not fit its field. Decoding leaves the parsing to decode_settings_section and copies what
 * it finds into strings of its own. The put functions write no terminators themselves, so they
 * depend on the section being zeroed first.
 */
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

// The field holds a count in its first two bytes and then the texts, each ended by a NUL: "ab" and
// "c" give the bytes 2, 0, 'a', 'b', 0, 'c', 0.
void put_list(std::span<std::byte> field, const std::vector<std::string>& texts, const char* what)
{
    std::size_t at = SETTINGS_LIST_COUNT_SIZE;
    for (const std::string& text : texts) {
        // An accepted text moves at by no more than the room left, so at stays within the field
        // and the unsigned subtraction cannot wrap. An empty text still takes one byte.
        if (text.find('\0') != std::string::npos || text.size() + 1 > field.size() - at)
            throw Error(std::string(what) + " do not fit the launcher's settings: at most " +
                        std::to_string(field.size() - SETTINGS_LIST_COUNT_SIZE) +
                        " bytes with a NUL after each, and no NUL inside one");
        std::memcpy(field.data() + at, text.data(), text.size());
        at += text.size() + 1;
    }
    // The count is stored low byte first: 300 texts, 0x12c, would give 0x2c and then 0x01.
    field[0] = std::byte(texts.size() & 0xff);
    field[1] = std::byte(texts.size() >> 8);
}

std::vector<std::string> get_list(const SettingsList& list)
{
    std::vector<std::string> texts;
    // A damaged list comes back empty, not in part; its count and first pointer are not used.
    if (list.damaged)
        return texts;
    const char* text = list.first;
    for (std::size_t i = 0; i < list.count; ++i, text = next_settings_text(text))
        texts.emplace_back(text);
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
    // The digest is stored lowest byte first whatever the host's byte order: 0x0102 begins with
    // the bytes 02, 01.
    for (std::size_t i = 0; i < SETTINGS_DIGEST_SIZE; ++i)
        bytes[SETTINGS_DIGEST_OFFSET + i] = std::byte((settings.digest >> (8 * i)) & 0xff);
    put_list(bytes.subspan(SETTINGS_ARGUMENTS_OFFSET, SETTINGS_ARGUMENTS_SIZE), settings.start_arguments,
             "the start command's arguments");
    put_list(bytes.subspan(SETTINGS_ENVIRONMENT_OFFSET, SETTINGS_ENVIRONMENT_SIZE), settings.environment,
             "the bundle's environment variables");
    // An unknown format stops the encoding here. The test sees a text only up to its first NUL,
    // but put_list then refuses any text that contains one.
    for (const std::string& text : settings.filled_entries)
        if (filled_entry_name(text.c_str()) == nullptr)
            throw Error("a filled entry's text " + text + " names no format the launcher knows");
    put_list(bytes.subspan(SETTINGS_FILLED_OFFSET, SETTINGS_FILLED_SIZE), settings.filled_entries,
             "the names of the files that name the bundle's directory");
    return section;
}

std::optional<LauncherSettings> decode_settings(std::span<const std::byte> section)
{
    // A section that ends before the flags field is not decoded at all; a longer one may still
    // lack later fields.
    if (section.size() < SETTINGS_FLAGS_OFFSET)
        return std::nullopt;
    // A launcher made before a field existed has a shorter section, read as
    // if the missing fields were zero: no flags, no texts in its lists.
    std::array<char, SETTINGS_SIZE> bytes{};
    // Taking the smaller size handles both directions: a short section leaves zeros behind it, and
    // bytes beyond SETTINGS_SIZE are ignored.
    std::memcpy(bytes.data(), section.data(), std::min(section.size(), bytes.size()));
    const DecodedSettings decoded = decode_settings_section(bytes.data());
    LauncherSettings settings;
    // Assigning a null pointer to a std::string is undefined, so a missing template leaves the
    // text empty.
    if (decoded.extraction_template != nullptr)
        settings.extract_template = decoded.extraction_template;
    settings.main_name = decoded.main_entry;
    settings.flags = decoded.flags;
    settings.digest = decoded.digest;
    settings.start_arguments = get_list(decoded.arguments);
    settings.environment = get_list(decoded.environment);
    settings.filled_entries = get_list(decoded.filled);
    settings.fault = decoded.fault;
    return settings;
}

} // namespace zirven
