/*
 * Checks option values and words the complaints about them. The validators return an empty string
 * for a good value and the error message otherwise, as CLI11 expects.
 */
#include "zirven/commands/option_values.hpp"

#include "zirven/system/formatting.hpp"

#include <algorithm>

namespace zirven {

namespace {

constexpr std::size_t MOST_EDITS = 2;  // more than this suggests nothing

} // namespace

// Counts the insertions, deletions and replacements that turn a into b, keeping a single row of
// the table. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string closest(std::string_view word, const std::vector<std::string>& candidates)
{
    std::string found;
    // Starts one above the limit, so a distance of 2 is still accepted. Of equally close
    // candidates the first wins.
    std::size_t best = MOST_EDITS + 1;
    for (const std::string& candidate : candidates)
        if (const std::size_t distance = edit_distance(word, candidate); distance < best) {
            best = distance;
            found = candidate;
        }
    return found;
}

CLI::Validator whole_number(long long low, long long high)
{
    const std::string wanted = "takes a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, wanted](std::string& text) -> std::string {
            // Signs and spaces are refused. Eighteen digits always fit in a long long, so stoll
            // below cannot overflow.
            const bool digits = !text.empty() && text.size() <= 18 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                const long long value = std::stoll(text);
                if (value >= low && value <= high)
                    return {};
            }
            return wanted + ", not " + in_quotes(text);
        },
        "");
}

CLI::Validator one_of(std::vector<std::string> values)
{
    std::string wanted;
    // Three values give "a, b or c", two give "a or b".
    for (std::size_t i = 0; i < values.size(); ++i)
        wanted += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
    return CLI::Validator(
        [values, wanted](std::string& text) -> std::string {
            if (std::find(values.begin(), values.end(), text) != values.end())
                return {};
            const std::string near = closest(text, values);
            return "takes " + wanted + ", not " + in_quotes(text) +
                   (near.empty() ? "" : "; did you mean '" + near + "'?");
        },
        "");
}

} // namespace zirven
