/*
 * Finds and rewrites NUL-terminated strings in an object's raw bytes, keeping every length so that
 * no offset into the object moves. Searches separate a string that stands whole from one that is
 * only the tail of a longer string, and replacements touch whole ones alone. Sealing builds on
 * this: each absolute path in a colon-separated text becomes a dummy path of equal length, whose
 * shape can be recognised again later.
 */
#include "zirven/bundle/object_strings.hpp"

#include "zirven/system/error.hpp"

#include <algorithm>
#include <cstring>

namespace zirven {

namespace {

std::string_view as_text(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Calls found(at, whole) for every place in text where string stands
// followed by a NUL, whole or as the tail of a longer string, in order;
// stops where found returns false.
template <typename Found>
void each_place(std::string_view text, std::string_view string, Found found)
{
    // The NUL in the needle keeps a string from matching where it merely begins a longer one.
    const std::string needle = std::string(string) + '\0';
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        if (!found(at, starts_whole_string(text, at)))
            return;
}

// Where the sealed path takes over: "/proc/-" where there is room for it.
constexpr std::string_view BELOW_PROC = "/proc/-";

} // namespace

// The byte before decides: "LIB" inside "PERL5LIB" follows a printable '5', so it is a tail.
bool starts_whole_string(std::string_view text, std::size_t at)
{
    return at == 0 || !printable_byte(static_cast<unsigned char>(text[at - 1]));
}

// The views point into bytes and last only as long as that storage. Bytes listed in also continue
// a run although they are not printable.
std::vector<std::string_view> whole_strings(std::span<const std::byte> bytes, char first, std::string_view also)
{
    const std::string_view text = as_text(bytes);
    std::vector<std::string_view> found;
    for (std::size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
        if (!starts_whole_string(text, at))
            continue;
        std::size_t end = at;
        while (end < text.size() &&
               (printable_byte(static_cast<unsigned char>(text[end])) || also.find(text[end]) != std::string_view::npos))
            ++end;
        // A run cut off by another byte or by the end of the data is no string and is dropped.
        if (end < text.size() && text[end] == '\0')
            found.push_back(text.substr(at, end - at));
        // Nothing inside the run starts a whole string.
        at = end;
    }
    return found;
}

// One whole occurrence outweighs any number of tails, so the search goes on past tails and stops
// at the first whole one.
StringHold string_hold(std::span<const std::byte> bytes, std::string_view string)
{
    StringHold hold = StringHold::absent;
    each_place(as_text(bytes), string, [&](std::size_t, bool whole) {
        hold = whole ? StringHold::whole : StringHold::tail_only;
        return !whole;
    });
    return hold;
}

std::size_t replace_whole_strings(std::vector<std::byte>& bytes, std::string_view from, std::string_view to)
{
    if (to.size() != from.size())
        throw Error("internal: " + std::string(from) + " would be replaced by a string of another length");
    std::size_t count = 0;
    each_place(as_text(bytes), from, [&](std::size_t at, bool whole) {
        if (whole) {
            // The terminating NUL stays, and the vector keeps its size, so the view being searched
            // remains valid.
            std::memcpy(bytes.data() + at, to.data(), to.size());
            ++count;
        }
        return true;
    });
    return count;
}

// Keeps the length and needs a non-empty path. "/usr/share/doc" becomes "/proc/-are/doc",
// "/etc/magic" becomes "/---/magic" and "/etc" becomes "/---"; the last component survives in the
// first two forms.
std::string sealed_path(std::string_view path)
{
    const std::size_t tail = path.rfind('/') + 1;  // where the last component starts
    if (tail >= BELOW_PROC.size())
        return std::string(BELOW_PROC) + std::string(path.substr(BELOW_PROC.size()));
    if (tail > 2)
        return "/" + std::string(tail - 2, '-') + "/" + std::string(path.substr(tail));
    return "/" + std::string(path.size() - 1, '-');
}

std::string sealed_text(std::string_view text)
{
    std::string sealed;
    // Running up to and including text.size() lets a trailing colon end in an empty element:
    // "/lib:/usr/lib:" gives "/---:/---/lib:".
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find(':', at), text.size());
        const std::string_view element = text.substr(at, end - at);
        sealed += element.size() > 1 && element.front() == '/' ? sealed_path(element) : std::string(element);
        if (end < text.size())
            sealed += ':';
        at = end + 1;
    }
    return sealed;
}

bool is_sealed_path(std::string_view text)
{
    if (text.starts_with(BELOW_PROC))
        return true;
    if (text.size() < 2 || text[0] != '/' || text[1] != '-')
        return false;
    // The dashes must fill the whole first component, so "/---/lib" counts but "/-x" does not; a
    // ':' ends it too, which judges a list by its first element.
    const std::size_t end = std::min(text.find_first_not_of('-', 1), text.size());
    return end == text.size() || text[end] == '/' || text[end] == ':';
}

bool holds_sealed_path(std::span<const std::byte> bytes)
{
    const std::vector<std::string_view> strings = whole_strings(bytes, '/');
    return std::any_of(strings.begin(), strings.end(), is_sealed_path);
}

std::size_t seal_whole_strings(std::vector<std::byte>& bytes, std::string_view text)
{
    return replace_whole_strings(bytes, text, sealed_text(text));
}

} // namespace zirven
