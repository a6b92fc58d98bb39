// How the launcher's settings section (zirven/format.h) is read, and how the
// directory that a bundle runs from is written into what the settings set:
// one rule for the launcher, which acts on them, and for the tool's list,
// verify and extract, which must show, refuse and write exactly what the
// launcher would. Plain functions over bytes: the launcher compiles this
// without any C++ library.
#pragma once

#include "format.h"

#include <stddef.h>
#include <stdint.h>

namespace zirven {

// --- Reading the section ------------------------------------------------------

// A list field as found: count texts, the first at first, each next one
// right after the NUL of the one before; damaged when a text runs past the
// end of the field.
struct SettingsList {
    size_t count;
    const char* first;
    bool damaged;
};

// Why a section is refused, or SETTINGS_SOUND. The launcher ends with
// "couldn't decode attached data" for any of them before it writes
// anything; verify refuses the same sections.
enum SettingsFault {
    SETTINGS_SOUND,
    SETTINGS_ARGUMENTS_DAMAGED,   // a start argument runs past its field
    SETTINGS_ENVIRONMENT_DAMAGED, // a text runs past its field, or is no "NAME=value" with a name
    SETTINGS_FILLED_DAMAGED,      // a text runs past its field, or is no "<format>:<name>" of a known format
};

struct DecodedSettings {
    // The packed template; null for the built-in per-run one (none packed,
    // or its field not ended by a NUL in its last byte).
    const char* extraction_template;
    // The first entry's name; empty when not recorded or not ended by a NUL
    // in its field's last byte.
    const char* main_entry;
    uint8_t flags;
    uint64_t digest;
    SettingsList arguments;
    SettingsList environment;
    SettingsList filled;
    SettingsFault fault;
};

// The field's text: the tool leaves the field's last byte zero, so a field
// whose last byte is not is damaged, and its text is not taken.
constexpr const char* settings_field_text(const char* field, size_t size)
{
    return field[size - 1] == '\0' ? field : nullptr;
}

constexpr uint64_t settings_little_endian(const char* field, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(field[i])) << (8 * i);
    return value;
}

constexpr SettingsList settings_list(const char* field, size_t size)
{
    SettingsList list{static_cast<size_t>(settings_little_endian(field, SETTINGS_LIST_COUNT_SIZE)),
                      field + SETTINGS_LIST_COUNT_SIZE, false};
    const char* text = list.first;
    const char* end = field + size;
    for (size_t i = 0; i < list.count; ++i) {
        while (text < end && *text != '\0')
            ++text;
        if (text == end) {
            list.damaged = true;
            break;
        }
        ++text;
    }
    return list;
}

// The text after text in a list that is not damaged.
constexpr const char* next_settings_text(const char* text)
{
    while (*text != '\0')
        ++text;
    return text + 1;
}

// "NAME=value" with a name of at least one byte: anything else would be
// taken by putenv for a removal, or set a variable without a name.
constexpr bool is_environment_assignment(const char* text)
{
    if (text[0] == '=' || text[0] == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (*text == '=')
            return true;
    return false;
}

// --- Filled entries: how the directory is written into a file's text ------------

// A filled entry's text is one of these letters, ':', and the entry's name.
// The letter says how the file's format spells the directory where
// START_DIRECTORY_TOKEN stands:
//   FILL_QUOTED: inside a double-quoted string whose backslash escapes are
//     C's, octal ones included (gdk-pixbuf's loaders.cache, read with
//     g_strcompress). Every byte but a letter, a digit and "/._+-" becomes
//     "\ooo", which also keeps a quote, a backslash or a line break in the
//     directory from ending the string or the line; any byte can be spelt.
//   FILL_XML: in XML text (fontconfig's configuration). '&', '<', '>', '"',
//     '\'', '-' (a "--" would end a comment), ']', space, tab, line feed,
//     carriage return and DEL become character references; other ASCII and
//     well-formed UTF-8 stay. XML 1.0 cannot hold the other control
//     characters or bytes that are not UTF-8 at all: such a directory is not
//     written into the file.
inline constexpr char FILL_QUOTED = 'q';
inline constexpr char FILL_XML = 'x';
inline constexpr char FILL_FORMAT_END = ':';

constexpr bool is_fill_format(char format)
{
    return format == FILL_QUOTED || format == FILL_XML;
}

// The entry's name in a filled entry's text; null when the text is none.
constexpr const char* filled_entry_name(const char* text)
{
    return is_fill_format(text[0]) && text[1] == FILL_FORMAT_END && text[2] != '\0' ? text + 2 : nullptr;
}

// The most bytes that one byte of the directory becomes ("&#127;").
inline constexpr size_t FILL_ESCAPE_MAX = 6;

namespace settings_detail {

constexpr bool is_plain_path_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '+';
}

// The length of the well-formed UTF-8 sequence at text (of at most left
// bytes) that begins with a byte of 0x80 or above and stands for a
// character XML 1.0 allows; 0 when there is none.
constexpr size_t xml_utf8_length(const unsigned char* text, size_t left)
{
    const unsigned char c = text[0];
    size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || length > left)
        return 0;
    uint32_t code = c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (text[i] & 0x3f);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfffe || code == 0xffff)
        return 0;
    return length;
}

constexpr size_t put_decimal_reference(char* out, unsigned char c)
{
    char digits[3] = {};
    size_t count = 0;
    unsigned value = c;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t length = 0;
    out[length++] = '&';
    out[length++] = '#';
    while (count > 0)
        out[length++] = digits[--count];
    out[length++] = ';';
    return length;
}

} // namespace settings_detail

// Writes directory (length bytes) as format spells it into out, which has
// room for length * FILL_ESCAPE_MAX bytes (null: only counts), and returns
// the length written; SIZE_MAX when the format cannot hold a byte of it.
inline size_t escape_directory(char format, const char* directory, size_t length, char* out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(directory);
    char scratch[FILL_ESCAPE_MAX] = {};
    size_t written = 0;
    for (size_t at = 0; at < length;) {
        const unsigned char c = bytes[at];
        char* to = out != nullptr ? out + written : scratch;
        size_t made = 0;
        size_t used = 1;
        if (settings_detail::is_plain_path_byte(c)) {
            to[made++] = static_cast<char>(c);
        } else if (format == FILL_QUOTED) {
            if (c == '-') {
                to[made++] = '-';
            } else {
                to[made++] = '\\';
                to[made++] = static_cast<char>('0' + (c >> 6));
                to[made++] = static_cast<char>('0' + ((c >> 3) & 7));
                to[made++] = static_cast<char>('0' + (c & 7));
            }
        } else if (format == FILL_XML) {
            if (c >= 0x80) {
                used = settings_detail::xml_utf8_length(bytes + at, length - at);
                if (used == 0)
                    return SIZE_MAX;
                for (size_t i = 0; i < used; ++i)
                    to[made++] = static_cast<char>(bytes[at + i]);
            } else if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '-' || c == ']' ||
                       c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x7f) {
                made = settings_detail::put_decimal_reference(to, c);
            } else if (c < 0x20) {
                return SIZE_MAX;
            } else {
                to[made++] = static_cast<char>(c);
            }
        } else {
            return SIZE_MAX;
        }
        written += made;
        at += used;
    }
    return written;
}

// --- List variables -----------------------------------------------------------

// The separator of every list that a bundle's environment sets (GCONV_PATH's
// private name, PERL5LIB's, MAGIC's, XDG_DATA_DIRS' ...). No reader of these
// lists has an escape for it, so a directory that holds it is never written
// into one: its parts would be read as directories of their own, the first
// one anybody's to make (/tmp/job-10 of /tmp/job-10:00).
inline constexpr char LIST_SEPARATOR = ':';

// --- The whole section ---------------------------------------------------------

// Decodes the SETTINGS_SIZE bytes at section. Texts point into it. The fault
// is the first of the fields that the launcher refuses.
constexpr DecodedSettings decode_settings_section(const char* section)
{
    DecodedSettings settings{};
    const char* templ = settings_field_text(section + SETTINGS_TEMPLATE_OFFSET, SETTINGS_TEMPLATE_SIZE);
    settings.extraction_template = templ != nullptr && templ[0] != '\0' ? templ : nullptr;
    const char* main = settings_field_text(section + SETTINGS_MAIN_OFFSET, SETTINGS_MAIN_SIZE);
    settings.main_entry = main != nullptr ? main : "";
    settings.flags = static_cast<uint8_t>(section[SETTINGS_FLAGS_OFFSET]);
    settings.digest = settings_little_endian(section + SETTINGS_DIGEST_OFFSET, SETTINGS_DIGEST_SIZE);
    settings.arguments = settings_list(section + SETTINGS_ARGUMENTS_OFFSET, SETTINGS_ARGUMENTS_SIZE);
    settings.environment = settings_list(section + SETTINGS_ENVIRONMENT_OFFSET, SETTINGS_ENVIRONMENT_SIZE);
    settings.filled = settings_list(section + SETTINGS_FILLED_OFFSET, SETTINGS_FILLED_SIZE);
    settings.fault = SETTINGS_SOUND;
    if (settings.arguments.damaged) {
        settings.fault = SETTINGS_ARGUMENTS_DAMAGED;
        return settings;
    }
    bool sound = !settings.environment.damaged;
    const char* text = settings.environment.first;
    for (size_t i = 0; sound && i < settings.environment.count; ++i, text = next_settings_text(text))
        sound = is_environment_assignment(text);
    if (!sound) {
        settings.fault = SETTINGS_ENVIRONMENT_DAMAGED;
        return settings;
    }
    sound = !settings.filled.damaged;
    text = settings.filled.first;
    for (size_t i = 0; sound && i < settings.filled.count; ++i, text = next_settings_text(text))
        sound = filled_entry_name(text) != nullptr;
    if (!sound)
        settings.fault = SETTINGS_FILLED_DAMAGED;
    return settings;
}

// What a fault is, in words (for verify).
constexpr const char* settings_fault_text(SettingsFault fault)
{
    switch (fault) {
    case SETTINGS_SOUND:
        break;
    case SETTINGS_ARGUMENTS_DAMAGED:
        return "a start argument runs past the end of its field";
    case SETTINGS_ENVIRONMENT_DAMAGED:
        return "the environment holds a text that runs past its field or is no NAME=value";
    case SETTINGS_FILLED_DAMAGED:
        return "the filled entries hold a text that runs past its field or names no known format";
    }
    return "";
}

} // namespace zirven
