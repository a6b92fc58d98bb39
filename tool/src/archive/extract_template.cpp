/*
 * Checks templates for an extraction directory, made of literal text and tokens in braces, and
 * builds the one for a cached copy. A scan collects the tokens; the fault check then finds where
 * the root ends and examines the components below it. The functions returning an optional text
 * give a message if there is something to report and nothing otherwise. The cached and warning
 * queries ignore a fault from the scan, so their answer covers the whole template only if it scans
 * without one.
 */
#include "zirven/archive/extract_template.hpp"

#include "zirven/format.h"
#include "zirven/system/formatting.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zirven {

namespace {

// How much of a faulty template a message quotes.
constexpr std::size_t SHOWN_TEMPLATE_MAX = 80;

// Folds only A to Z, by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool same_letters(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

template <std::size_t N>
bool is_one_of(std::string_view name, const char* const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&](const char* known) { return same_letters(name, known); });
}

std::string known_tokens()
{
    std::string list;
    for (const char* token : TEMPLATE_TOKENS)
        list += (list.empty() ? "" : ", ") + std::string(token);
    return list;
}

std::string at_byte(std::size_t index)
{
    return "at byte " + std::to_string(index + 1);
}

struct Token {
    std::size_t begin;  // the '{'
    std::string_view name;
};

// The tokens of templ in order, or the first fault of its braces and names.
std::optional<std::string> scan_tokens(std::string_view templ, std::vector<Token>& tokens)
{
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '}')
            return "'}' " + at_byte(i) + " closes no token (a literal brace cannot be written)";
        if (templ[i] != '{')
            continue;
        // Searching for either brace tells three cases apart: none left, a nested '{', or the '}'
        // that closes this token.
        const std::size_t end = templ.find_first_of("{}", i + 1);
        if (end == std::string_view::npos)
            return "'{' " + at_byte(i) + " is never closed";
        if (templ[end] == '{')
            return "'{' " + at_byte(end) + " is inside the token opened " + at_byte(i);
        const std::string_view name = templ.substr(i + 1, end - i - 1);
        if (name.empty())
            return "empty token '{}' " + at_byte(i);
        if (!is_one_of(name, TEMPLATE_TOKENS))
            return "unknown token " + in_quotes("{" + std::string(name) + "}", SHOWN_TEMPLATE_MAX) +
                   " (known, in any letter case: " + known_tokens() + ")";
        tokens.push_back({i, name});
        // Leaves i on the closing '}', which the loop's increment then skips; the '}' test at the
        // top therefore meets only unmatched braces.
        i = end;
    }
    return std::nullopt;
}

// Where the part below the root begins: after a leading '/' or root token.
std::optional<std::size_t> root_end(std::string_view templ, const std::vector<Token>& tokens)
{
    if (templ.starts_with('/'))
        return 1;
    // The 2 counts the braces, which name leaves out: for "{TEMP}/a" the result is 4 + 2 = 6, the
    // index of the slash.
    if (!tokens.empty() && tokens.front().begin == 0 && is_one_of(tokens.front().name, ROOT_TOKENS))
        return tokens.front().name.size() + 2;
    return std::nullopt;
}

} // namespace

std::optional<std::string> extract_template_fault(std::string_view templ)
{
    if (templ.find('\0') != std::string_view::npos)
        return std::string("the template contains a NUL byte");
    // A template of exactly the field's size is refused too, because put_text keeps the last byte
    // of the field zero.
    if (templ.size() >= SETTINGS_TEMPLATE_SIZE)
        return "the template is " + std::to_string(templ.size()) + " bytes long; at most " +
               std::to_string(SETTINGS_TEMPLATE_SIZE - 1);
    if (templ.empty())
        return std::string("the template is empty");
    std::vector<Token> tokens;
    if (std::optional<std::string> fault = scan_tokens(templ, tokens))
        return fault;

    const std::optional<std::size_t> below = root_end(templ, tokens);
    if (!below)
        return in_quotes(templ, SHOWN_TEMPLATE_MAX) +
               " is not an absolute path: start it with '/', {TEMP}, {HOME}, {CACHE_DIR} or {PROGRAM_DIR}";
    bool names_something = false;
    // The bound is inclusive and slash is capped at the size, so the last component is examined as
    // well. For "{TEMP}/a", 8 bytes long, at starts at 6 and yields an empty component, then 7
    // yields "a", and 9 ends the loop.
    for (std::size_t at = *below; at <= templ.size();) {
        const std::size_t slash = std::min(templ.find('/', at), templ.size());
        const std::string_view component = templ.substr(at, slash - at);
        if (component == "." || component == "..")
            return in_quotes(templ, SHOWN_TEMPLATE_MAX) + " has a '" + std::string(component) +
                   "' component";
        // Empty components, from doubled or trailing slashes, are tolerated but do not count, so
        // "/" and "{TEMP}//" both fail the test after the loop.
        names_something = names_something || !component.empty();
        at = slash + 1;
    }
    if (!names_something)
        return in_quotes(templ, SHOWN_TEMPLATE_MAX) +
               " names a root itself, not a directory below it";
    return std::nullopt;
}

// Without a per-run token the template does not vary by run through its tokens, which is what
// makes it a cached one.
bool is_cached_template(std::string_view templ)
{
    std::vector<Token> tokens;
    scan_tokens(templ, tokens);
    return std::none_of(tokens.begin(), tokens.end(),
                        [](const Token& token) { return is_one_of(token.name, PER_RUN_TOKENS); });
}

std::optional<std::string> extract_template_warning(std::string_view templ)
{
    std::vector<Token> tokens;
    scan_tokens(templ, tokens);
    // Only per-run templates that lack the RANDOM token, in any letter case, get past this test to
    // the warning.
    if (is_cached_template(templ) ||
        std::any_of(tokens.begin(), tokens.end(), [](const Token& token) { return same_letters(token.name, "RANDOM"); }))
        return std::nullopt;
    return in_quotes(templ, SHOWN_TEMPLATE_MAX) +
           " names each run's directory without {RANDOM}: another local user can make that name first and "
           "stop every run; add {RANDOM}";
}

std::string cache_template(std::string_view output_name, std::uint64_t digest)
{
    std::string name(output_name);
    // Braces in the output name would be scanned as tokens, so they become '_': "a{b}" turns into
    // "a_b_".
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '{' || c == '}'; }, '_');
    char digits[CACHE_DIGEST_DIGITS + 1];
    // Zero padding gives the digits a fixed width, which is_cached_copy_name needs to find the '-'
    // before them: with 16 digits, "app" and digest 0x1f end in "app-000000000000001f".
    std::snprintf(digits, sizeof digits, "%0*llx", static_cast<int>(CACHE_DIGEST_DIGITS),
                  static_cast<unsigned long long>(digest));
    return "{CACHE_DIR}/" + std::string(CACHE_SUBDIRECTORY) + "/" + name + "-" + digits;
}

} // namespace zirven
