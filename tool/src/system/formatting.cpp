#include "zirven/system/formatting.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zirven {

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// The length of the valid UTF-8 sequence at text[at], or 0 when the bytes
// there are none: overlong forms, surrogates and code points past U+10FFFF
// are not valid.
std::size_t sequence_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!is_continuation(byte(i)))
            return 0;
    return length;
}

// The code point of the valid sequence of length bytes at text[at].
char32_t code_point(std::string_view text, std::size_t at, std::size_t length)
{
    constexpr unsigned char LEAD_BITS[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t point = static_cast<unsigned char>(text[at]) & LEAD_BITS[length];
    for (std::size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    return point;
}

// Characters that reorder the text around them on a terminal that applies
// the bidirectional algorithm: a name could show as another one (a link's
// target read backwards, "exe.txt" for "txt.exe").
bool is_direction_control(char32_t point)
{
    return point == 0x061c || point == 0x200e || point == 0x200f || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

bool is_control(std::string_view text, std::size_t at, std::size_t length)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1)
        return lead < 0x20 || lead == 0x7f || lead == '\\';
    const char32_t point = code_point(text, at, length);
    return (point >= 0x80 && point <= 0x9f) || is_direction_control(point);
}

} // namespace

std::string printable(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence_length(text, at);
        if (length > 0 && !is_control(text, at, length)) {
            shown.append(text, at, length);
            at += length;
            continue;
        }
        // An invalid byte goes alone: what follows it may be valid again.
        for (std::size_t i = 0; i < (length > 0 ? length : 1); ++i) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at + i]));
            shown += escaped;
        }
        at += length > 0 ? length : 1;
    }
    return shown;
}

std::string in_quotes(std::string_view text, std::size_t at_most)
{
    std::size_t cut = std::min(text.size(), at_most);
    // A character split in two would show as escaped bytes.
    for (std::size_t back = 0; cut < text.size() && cut > 0 && back < 3 &&
                               is_continuation(static_cast<unsigned char>(text[cut]));
         ++back)
        --cut;
    return "'" + printable(text.substr(0, cut)) + (cut < text.size() ? "...'" : "'");
}

std::string human_bytes(std::uint64_t bytes)
{
    constexpr std::array<const char*, 5> UNITS{"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

std::string entries_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

std::string percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

} // namespace zirven
