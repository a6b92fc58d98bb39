// Where the launcher's {TEMP} and {CACHE_DIR} lead, and so where zirven
// clean looks by default: one table of cases that the launcher's expansion
// (tests/launcher) and the tool's per_run_root and cache_root (tests/tool)
// are both held to, since neither program can call the other's code.
#pragma once

#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace zirven_test {

struct DirectoryRootsCase {
    const char* label;
    std::optional<std::string> tmpdir;          // unset when none
    std::optional<std::string> home;
    std::optional<std::string> xdg_cache_home;
    std::string per_run;  // a per-run directory "d" in {TEMP}: "{TEMP}/d"
    std::string cache;    // where --cache's copies go: "{CACHE_DIR}/zirven"; "~" is the password entry's home
};

inline const DirectoryRootsCase DIRECTORY_ROOTS_CASES[] = {
    {"tmpdir_unset", std::nullopt, "/h", std::nullopt, "/tmp/d", "/h/.cache/zirven"},
    {"tmpdir_set", "/var/tmp", "/h", std::nullopt, "/var/tmp/d", "/h/.cache/zirven"},
    {"tmpdir_with_trailing_slashes", "/var/tmp///", "/h", std::nullopt, "/var/tmp/d", "/h/.cache/zirven"},
    {"tmpdir_root", "/", "/h", std::nullopt, "/d", "/h/.cache/zirven"},
    {"tmpdir_empty", "", "/h", std::nullopt, "/d", "/h/.cache/zirven"},
    {"tmpdir_relative", "rel/tmp/", "/h", std::nullopt, "rel/tmp/d", "/h/.cache/zirven"},
    {"xdg_cache_home_absolute", "/t", "/h", "/c/", "/t/d", "/c/zirven"},
    {"xdg_cache_home_root", "/", "/", "/", "/d", "/zirven"},
    {"xdg_cache_home_relative_is_ignored", "/t", "/h", "rel/c", "/t/d", "/h/.cache/zirven"},
    {"xdg_cache_home_empty_is_ignored", "/t", "/h", "", "/t/d", "/h/.cache/zirven"},
    {"home_with_trailing_slashes", "/t", "/h//", std::nullopt, "/t/d", "/h/.cache/zirven"},
    {"home_root", "/t", "/", std::nullopt, "/t/d", "/.cache/zirven"},
    {"home_empty", "/t", "", std::nullopt, "/t/d", "/.cache/zirven"},
    {"home_relative", "/t", "relhome", std::nullopt, "/t/d", "relhome/.cache/zirven"},
    {"home_unset_is_the_password_entrys", "/t", std::nullopt, std::nullopt, "/t/d", "~/.cache/zirven"},
};

// expected with a leading "~" replaced by this user's home from the
// password database, without its trailing slashes.
inline std::string with_password_home(std::string expected)
{
    if (expected.empty() || expected[0] != '~')
        return expected;
    std::string home = getpwuid(getuid())->pw_dir;
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return home + expected.substr(1);
}

} // namespace zirven_test
