/*
 * Turns text and byte counts into what messages show: quoted, cut and cleared of control bytes, or
 * scaled to a binary unit.
 */
#include "zirven/formatting.hpp"

#include <array>
#include <cstdio>

namespace zirven {

std::string in_quotes(std::string_view text, std::size_t at_most, ControlBytes controls)
{
    std::string shown(text.substr(0, at_most));
    if (controls == ControlBytes::replaced)
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20)
                c = '?';
    // at_most counts bytes: "abcdef" with 4 gives 'abcd...'.
    return "'" + shown + (text.size() > at_most ? "...'" : "'");
}

std::string human_bytes(std::uint64_t bytes)
{
    constexpr std::array<const char*, 5> UNITS{"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1536 becomes 1.5 KiB. TiB is the last unit, so larger values just grow: 2048.0 TiB.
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

} // namespace zirven
