// Extraction templates as the tool writes them into a launcher's settings:
// the checks that keep a launcher from being made with a template it could
// not expand, and the template that --cache stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirven {

// The tokens that may start a template: each expands to an absolute path.
inline constexpr const char* ROOT_TOKENS[] = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR"};

// Why the launcher could not expand templ into an absolute directory path, or
// nothing when it can. Stricter than the launcher's own parser: a '}' outside
// a token, a '{' inside one and a '{' never closed are all refused, since the
// launcher would quietly read them as something else. The template must
// start with '/' or a token of ROOT_TOKENS, name something below that root,
// have no "." or ".." component, and hold at most 1023 bytes and no NUL.
std::optional<std::string> extract_template_fault(std::string_view templ);

// Whether templ (a sound one) names the same directory on every run: it has
// no token of PER_RUN_TOKENS.
bool is_cached_template(std::string_view templ);

// What is unwise about templ (a sound one), for a warning, or nothing: a
// template that names a fresh directory per run without {RANDOM} gives
// names that anyone can work out ({PID} and the time), so another local user
// can make them first, and since the launcher refuses an extraction directory
// that exists already, that stops every run.
std::optional<std::string> extract_template_warning(std::string_view templ);

// "{CACHE_DIR}/zirven/<name>-<16 lowercase hex digits of digest>", where name
// is output_name with each '{' and '}' replaced by '_' (a brace would make it
// a token). output_name is a file name: one path component, not "." or "..".
std::string cache_template(std::string_view output_name, std::uint64_t digest);

} // namespace zirven
