// The whole-string rules that the state's users share: the rewriting seals
// paths with them, the recipes rename variables and seal compiled-in texts,
// and the compiled-path reader finds whole strings. Kept with the state so
// that neither of those depends on another for them.
#include "bundle_state.hpp"

#include <cstring>

namespace zirven {

bool starts_whole_string(std::string_view text, std::size_t at)
{
    const auto before = at == 0 ? 0 : static_cast<unsigned char>(text[at - 1]);
    return before < 0x20 || before >= 0x7f;
}

std::size_t replace_strings(std::vector<std::byte>& bytes, std::string_view from, std::string_view to)
{
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string needle = std::string(from) + '\0';
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (!starts_whole_string(text, at))
            continue;
        std::memcpy(bytes.data() + at, to.data(), to.size());
        ++count;
    }
    return count;
}

// A directory name as long as path that exists nowhere: below /proc, where
// nobody can make one, when there is room.
std::string absent_path(std::string_view path, bool directory)
{
    const std::size_t length = path.size();
    std::string absent = length >= 8 ? "/proc/" : "/";
    absent.append(length - absent.size() - (directory ? 1 : 0), '-');
    if (directory)
        absent += '/';
    return absent;
}

} // namespace zirven
