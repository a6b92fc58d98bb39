// The compiled-in paths that a bundle learns from its objects' bytes, and
// which of them stay the machine's.
#include "zirven/bundle/compiled_paths.hpp"
#include "zirven/bundle/plugin_recipes.hpp"
#include "zirven/elf/machine.hpp"
#include "support/blob_builder.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

using zirven_test::byte_copy;

using namespace std::string_literals;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

// One run of object bytes and the paths it must yield. The vectors are compared whole, so a
// missing, extra or reordered path fails the case, and an empty list means that nothing may be
// found.
struct StringCase {
    const char* label;
    // Needs the s suffix on its literals: each one starts with a NUL, at which a plain C string
    // would end, leaving no bytes to search.
    std::string bytes;                // as an object holds them, NULs included
    std::vector<std::string> paths;   // what compiled_paths finds, in order
};

// In search_list the string splits at ";", each pattern is cut back to the directory before its
// "?", and the relative "./?.so" drops out, so three elements give two paths. In made_plain the
// four ".." undo "12", "x86_64-linux-gnu", "gcc" and "lib", which leaves /usr before
// "include//x/." is tidied to include/x. The last string of unterminated_or_unprintable has no
// NUL, since an s literal's length leaves out the implicit one.
const StringCase STRING_CASES[] = {
    {"whole_string", "\0/usr/lib/git-core\0"s, {"/usr/lib/git-core"}},
    // A linker may keep a string as the tail of another: only whole ones count.
    {"tail_of_a_longer_string", "\0name/usr/share/x\0"s, {}},
    {"search_list", "\0/usr/local/lib/lua/5.4/?.so;/usr/lib/x86_64-linux-gnu/lua/5.4/?.so;./?.so\0"s,
     {"/usr/local/lib/lua/5.4", "/usr/lib/x86_64-linux-gnu/lua/5.4"}},
    {"colon_list", "\0/etc/magic:/usr/share/misc/magic\0"s, {"/etc/magic", "/usr/share/misc/magic"}},
    {"printf_pattern", "\0/usr/lib/pam.d/%s\0"s, {"/usr/lib/pam.d"}},
    {"made_plain", "\0/usr/lib/gcc/x86_64-linux-gnu/12/../../../../include//x/.\0"s, {"/usr/include/x"}},
    {"command_line", "\0/usr/bin/awk '{print}' %s\0"s, {"/usr/bin/awk"}},
    {"root_and_repeats", "\0/\0/opt/a\0/opt/a/\0"s, {"/opt/a"}},
    {"unterminated_or_unprintable", "\0/usr/share/a\x01\0/usr/share/b"s, {}},
    // Assertions hold their source files' names.
    {"source_files", "\0/build/src/main.cpp\0/usr/include/c++/12/bits/stl_vector.h\0"s, {}},
    {"above_the_root", "\0/../etc\0"s, {"/etc"}},
};

class CompiledPaths : public testing::TestWithParam<StringCase> {};

TEST_P(CompiledPaths, AreTheWholePathsOfTheStrings)
{
    const StringCase& c = GetParam();
    std::vector<std::string> found;
    for (const zirven::CompiledPath& path : zirven::compiled_paths(byte_copy(c.bytes)))
        found.push_back(path.path);
    EXPECT_EQ(found, c.paths);
}

// The prefix makes this suite Strings/CompiledPaths, so the plain TEST of the same suite name
// below can use another fixture class; a test filter has to name both.
INSTANTIATE_TEST_SUITE_P(Strings, CompiledPaths, testing::ValuesIn(STRING_CASES), CaseLabel());

TEST(CompiledPaths, KeepTheStringTheyCameFrom)
{
    // The byte copy is a temporary that ends with this statement, so the checks below rely on the
    // result holding its strings itself.
    const std::vector<zirven::CompiledPath> found =
        zirven::compiled_paths(byte_copy("\0/a/b:/c/d\0"s));
    // Stops the test here on a wrong count, before found[1] could read past the end.
    ASSERT_EQ(found.size(), 2u);
    // The second path is the telling one: it starts in mid-string, yet must report the whole
    // string and not just its own part.
    EXPECT_EQ(found[1].string, "/a/b:/c/d");
}

struct RuleCase {
    const char* label;
    std::string path;
    // Stated by the case, as the test creates none of these paths on disk.
    bool directory;
    // True when a program holds the path, false when a library does.
    bool named_by_program;
    bool carried;
};

// Neighbouring paths with opposite outcomes mark the borders: /usr/share stays while a tree below
// it is carried, and the multiarch directory and its dri stay while its graphviz is carried.
const RuleCase RULE_CASES[] = {
    {"plugin_directory", "/usr/lib/x86_64-linux-gnu/graphviz", true, false, true},
    {"data_tree", "/usr/share/groff/1.22.4/tmac", true, false, true},
    {"program_tree_in_etc", "/etc/ImageMagick-6", true, false, true},
    {"configuration_file_in_etc", "/etc/gitconfig", false, true, false},
    {"name_service", "/etc/nsswitch.conf", false, false, false},
    {"helper_named_by_a_program", "/usr/bin/m4", false, true, true},
    {"tool_named_by_a_library", "/usr/sbin/dmsetup", false, false, false},
    {"shell", "/bin/sh", false, true, false},
    {"bin_directory", "/usr/bin", true, true, false},
    {"too_general", "/usr/share", true, false, false},
    {"too_general_below_local", "/usr/local/share", true, false, false},
    {"library_directory", "/usr/lib/x86_64-linux-gnu", true, false, false},
    {"language", "/usr/share/locale/de", true, false, false},
    {"time_zone", "/usr/share/zoneinfo/Europe", true, false, false},
    {"certificates", "/etc/ssl/certs", true, false, false},
    {"services", "/usr/lib/systemd/system", true, false, false},
    {"drivers", "/usr/lib/x86_64-linux-gnu/dri", true, false, false},
    {"state", "/var/cache/fontconfig", true, false, false},
    {"home", "/home/someone/.config", true, false, false},
    {"headers", "/usr/include/c++/12/optional", false, true, false},
    {"terminal", "/usr/share/terminfo", true, false, false},
};

class CompiledPathRules : public testing::TestWithParam<RuleCase> {};

TEST_P(CompiledPathRules, SayWhatStaysTheMachines)
{
    const RuleCase& c = GetParam();
    // An empty optional means carried; a value is the reason for staying. The profile is fixed to
    // x86_64 because the table spells out that machine's directories.
    const std::optional<std::string> why = zirven::stays_on_machine(
        c.path, c.directory, c.named_by_program, zirven::machine_named("x86_64")->profile());
    EXPECT_EQ(!why.has_value(), c.carried) << c.path << ": " << why.value_or("carried");
    // An empty reason would still pass the check above as "stays", so its text is checked apart.
    if (why) {
        EXPECT_FALSE(why->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CompiledPathRules, testing::ValuesIn(RULE_CASES), CaseLabel());

// The machine's library directory is the profile's: aarch64's is general
// there, x86-64's an ordinary tree.
TEST(CompiledPathRules, FollowTheMachine)
{
    const auto& arm = zirven::machine_named("aarch64")->profile();
    EXPECT_TRUE(zirven::stays_on_machine("/usr/lib/aarch64-linux-gnu", true, false, arm));
    EXPECT_TRUE(zirven::stays_on_machine("/usr/lib/aarch64-linux-gnu/dri", true, false, arm));
    // A directory below the general one is still carried, so the rule cannot be a bare prefix
    // match.
    EXPECT_FALSE(zirven::stays_on_machine("/usr/lib/aarch64-linux-gnu/graphviz", true, false, arm));
}

} // namespace

namespace {

// The recipes own the paths of their families, and only those: the general
// mechanism leaves perl's @INC and fontconfig's configuration to them, and
// a whole top directory that a recipe seals (libltdl's "/usr/lib") is no
// family's.
TEST(CompiledPathRules, LeaveTheRecipesTheirPaths)
{
    const auto& machine = zirven::machine_named("x86_64")->profile();
    // Both a family's top directory and a versioned one below it must count as owned.
    for (const char* owned : {"/usr/share/perl/5.36", "/usr/share/perl", "/etc/perl", "/etc/fonts/conf.d",
                              "/usr/lib/x86_64-linux-gnu/ImageMagick-6.9.11/modules-Q16"})
        EXPECT_TRUE(zirven::owned_by_recipe(owned, machine)) << owned;
    // These lie below /usr/lib or /usr/share, so a recipe that claimed such a top directory whole
    // would fail here.
    for (const char* free : {"/usr/lib/x86_64-linux-gnu/lua/5.4", "/usr/lib/git-core", "/usr/share/groff",
                             "/usr/lib/x86_64-linux-gnu/graphviz"})
        EXPECT_FALSE(zirven::owned_by_recipe(free, machine)) << free;
}

} // namespace
