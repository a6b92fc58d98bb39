#include "zirven/archive/launcher_names.hpp"

#include "zirven/format.h"

#include <algorithm>
#include <random>
#include <string>
#include <unistd.h>

namespace zirven {

namespace {

// The launcher's names, from the format header that the launcher makes them by.
constexpr std::string_view RUN_PREFIX = RUN_DIRECTORY_PREFIX;
constexpr std::size_t DIGEST_DIGITS = CACHE_DIGEST_DIGITS;
// Above the kernel's largest pid_max: a longer number names no process.
constexpr unsigned long PID_LIMIT = 1UL << 22;

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view BASE64URL = BASE64URL_ALPHABET;

bool base64url(char c)
{
    return c != '\0' && BASE64URL.find(c) != std::string_view::npos;
}

std::optional<pid_t> pid_of(std::string_view digits)
{
    if (!all_digits(digits) || digits.size() > 7)
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(digits));
    if (value == 0 || value > PID_LIMIT)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

} // namespace

// The launcher's pid in a per-run directory's name, or nothing when name is
// not one.
std::optional<pid_t> per_run_pid(std::string_view name)
{
    if (!name.starts_with(RUN_PREFIX))
        return std::nullopt;
    name.remove_prefix(RUN_PREFIX.size());
    const std::size_t tail = 1 + TIME_US_DIGITS + 1 + RANDOM_CHARACTERS;
    if (name.size() <= tail)
        return std::nullopt;
    const std::string_view pid = name.substr(0, name.size() - tail);
    const std::string_view rest = name.substr(pid.size());
    if (rest[0] != '_' || !all_digits(rest.substr(1, TIME_US_DIGITS)) || rest[1 + TIME_US_DIGITS] != '_' ||
        !std::all_of(rest.begin() + 2 + TIME_US_DIGITS, rest.end(), base64url))
        return std::nullopt;
    return pid_of(pid);
}

namespace {

bool lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

// "<output name>-<16 lowercase hex digits>": how --cache names a copy.
bool is_cached_copy_name(std::string_view name)
{
    if (name.size() < 2 + DIGEST_DIGITS || name[name.size() - DIGEST_DIGITS - 1] != '-')
        return false;
    const std::string_view digits = name.substr(name.size() - DIGEST_DIGITS);
    return std::all_of(digits.begin(), digits.end(), lower_hex);
}

// The staging launcher's pid in "<cached copy name>.staging-<pid>-<11
// characters>", the name a first run unpacks under, or nothing.
std::optional<pid_t> staging_pid(std::string_view name)
{
    if (name.size() <= RANDOM_CHARACTERS + 1)
        return std::nullopt;
    const std::string_view random = name.substr(name.size() - RANDOM_CHARACTERS);
    if (!std::all_of(random.begin(), random.end(), base64url) || name[name.size() - RANDOM_CHARACTERS - 1] != '-')
        return std::nullopt;
    name.remove_suffix(RANDOM_CHARACTERS + 1);
    const std::size_t last_other = name.find_last_not_of("0123456789");
    const std::string_view pid = name.substr(last_other == std::string_view::npos ? 0 : last_other + 1);
    name.remove_suffix(pid.size());
    constexpr std::string_view mark = STAGING_MARK;
    if (!name.ends_with(mark))
        return std::nullopt;
    name.remove_suffix(mark.size());
    if (!is_cached_copy_name(name))
        return std::nullopt;
    return pid_of(pid);
}

// A staging name of this process for the copy name, as a first run would
// make it: whatever becomes of this run, a later clean knows it.
std::string staging_name(const std::string& name)
{
    std::random_device random;
    std::string identifier(RANDOM_CHARACTERS, '\0');
    for (char& c : identifier)
        c = BASE64URL[random() % BASE64URL.size()];
    char suffix[STAGING_SUFFIX_MAX + 1];
    const std::size_t length = write_staging_suffix(suffix, static_cast<unsigned>(::getpid()), identifier.c_str());
    return name + std::string(suffix, length);
}

} // namespace zirven
