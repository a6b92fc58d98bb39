// The recipes that point a bundled object at the bundle's own plugins and
// data: which objects they match, what they rename and seal in them, the
// values the launcher sets, and how cache files are filled.
#include "zirven/archive/launcher_settings.hpp"
#include "zirven/bundle/object_strings.hpp"
#include "zirven/bundle/plugin_recipes.hpp"
#include "zirven/elf/machine.hpp"
#include "support/blob_builder.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using zirven_test::byte_copy;

using zirven_test::CaseLabel;
using zirven_test::PrintTo;

const zirven::MachineProfile& x86_64()
{
    return zirven::machine_named("x86_64")->profile();
}

std::string text_of(const std::vector<std::byte>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const zirven::PluginRecipe& recipe_named(std::string_view name)
{
    for (const zirven::PluginRecipe& recipe : zirven::plugin_recipes())
        if (recipe.name == name)
            return recipe;
    throw std::logic_error("no recipe " + std::string(name));
}

// An object's strings as a linker lays them out: NUL-separated, with code
// bytes around them.
const std::string PERL_IMAGE = std::string("\x7f" "ELF\x01\x02", 6) + '\0' + "PERL5LIB" + '\0' + "PERLLIB" + '\0' +
                               "/etc/perl" + '\0' + "/usr/lib/x86_64-linux-gnu/perl/5.36" + '\0' + "\x90\x90" +
                               '\0' + "/usr/share/perl5" + '\0' + "/usr/share/perl5/extra-not-a-whole-path" +
                               '\0' + "prefix/usr/share/perl/5.36" + '\0' + "/usr/bin/true" + '\0';

TEST(PluginRecipes, MatchTheObjectThatHoldsTheVariableAndItsPaths)
{
    const std::vector<zirven::PluginMatch> matches = zirven::match_plugin_recipes(byte_copy(PERL_IMAGE), {"perl"}, x86_64());
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].recipe->name, "perl");
    // Whole strings only, in the object's order; a path that only ends a
    // longer string, and paths of no recipe, are not taken.
    EXPECT_EQ(matches[0].paths, (std::vector<std::string>{"/etc/perl", "/usr/lib/x86_64-linux-gnu/perl/5.36",
                                                          "/usr/share/perl5"}));

    // Another object that holds the same strings (zirven's own tool holds
    // the recipes) is left alone.
    EXPECT_TRUE(zirven::match_plugin_recipes(byte_copy(PERL_IMAGE), {"zirven", "libzirven.so.1"}, x86_64()).empty());

    // Without the variable, the same paths match nothing: another perl
    // build that names its directories otherwise is left alone.
    std::string without = PERL_IMAGE;
    without.replace(without.find("PERL5LIB"), 8, "PERL6LIB");
    EXPECT_TRUE(zirven::match_plugin_recipes(byte_copy(without), {"perl"}, x86_64()).empty());
}

TEST(PluginRecipes, RenameTheVariablesAndSealThePathsInPlace)
{
    std::vector<std::byte> bytes = byte_copy(PERL_IMAGE);
    const std::vector<zirven::PluginMatch> matches = zirven::match_plugin_recipes(bytes, {"libperl.so.5.36"}, x86_64());
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_TRUE(zirven::apply_plugin_recipe(bytes, matches[0]).empty());
    const std::string changed = text_of(bytes);
    ASSERT_EQ(changed.size(), PERL_IMAGE.size()) << "everything changes in place";
    EXPECT_EQ(changed.find("PERL5LIB"), std::string::npos);
    EXPECT_EQ(changed.find(std::string("PERLLIB") + '\0'), std::string::npos);
    EXPECT_NE(changed.find(std::string("\0ZVRL5LIB\0", 10)), std::string::npos);
    EXPECT_NE(changed.find(std::string("\0ZVRLLIB\0", 9)), std::string::npos);
    for (const std::string& path : matches[0].paths) {
        EXPECT_EQ(changed.find(path + '\0'), std::string::npos) << path << " still names the machine's directory";
        // A linker may have made another string of the path's tail.
        EXPECT_NE(changed.find(zirven::sealed_path(path) + '\0'), std::string::npos) << path;
    }
    // What no recipe names stays, byte for byte.
    EXPECT_NE(changed.find(std::string("/usr/bin/true") + '\0'), std::string::npos);
    EXPECT_NE(changed.find("prefix/usr/share/perl/5.36"), std::string::npos);
    EXPECT_NE(changed.find("\x90\x90"), std::string::npos);
}

// fontconfig's built-in configuration, which it reads when its own cannot
// be, names the machine's directories inside one long string: sealed there.
TEST(PluginRecipes, ABuiltInConfigurationLeadsNowhere)
{
    const std::string builtin = "<fontconfig><dir>/usr/share/fonts</dir><cachedir>/var/cache/fontconfig</cachedir>"
                                "<include ignore_missing=\"yes\">/etc/fonts/conf.d</include></fontconfig>";
    const std::string image = std::string("\0FONTCONFIG_FILE\0/usr/share/fontconfig/conf.avail\0", 50) + builtin +
                              std::string(1, '\0');
    std::vector<std::byte> bytes = byte_copy(image);
    const std::vector<zirven::PluginMatch> matches =
        zirven::match_plugin_recipes(bytes, {"libfontconfig.so.1"}, x86_64());
    const auto fontconfig = std::find_if(matches.begin(), matches.end(), [](const zirven::PluginMatch& match) {
        return match.recipe->name == "fontconfig";
    });
    ASSERT_NE(fontconfig, matches.end());
    zirven::apply_plugin_recipe(bytes, *fontconfig);
    const std::string changed = text_of(bytes);
    ASSERT_EQ(changed.size(), image.size());
    EXPECT_NE(changed.find("<fontconfig><dir>/proc/-are/fonts</dir><cachedir>/proc/-che/fontconfig</cachedir>"
                           "<include ignore_missing=\"yes\">/proc/-nts/conf.d</include></fontconfig>"),
              std::string::npos)
        << changed;
}

TEST(PluginRecipes, AVariableHeldOnlyAsTheTailOfAnotherIsReportedNotChanged)
{
    // A linker may keep "PERLLIB" only as the tail of a longer string:
    // renaming it there would change the other one.
    std::string image = PERL_IMAGE;
    image.insert(image.find(std::string(1, '\0') + "PERLLIB") + 1, "X");
    std::vector<std::byte> bytes = byte_copy(image);
    const std::vector<zirven::PluginMatch> matches = zirven::match_plugin_recipes(bytes, {"libperl.so.5.36"}, x86_64());
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(zirven::apply_plugin_recipe(bytes, matches[0]), std::vector<std::string>{"PERLLIB"});
    EXPECT_NE(text_of(bytes).find("XPERLLIB"), std::string::npos);
}

TEST(PluginRecipes, PrivateNamesAreAsLongAsTheirsAndAllDifferent)
{
    std::vector<std::string> names;
    std::vector<std::string_view> originals;
    for (const zirven::PluginRecipe& recipe : zirven::plugin_recipes())
        for (const zirven::PluginVariable& variable : recipe.variables) {
            const std::string name = variable.private_name();
            EXPECT_EQ(name.size(), variable.name.size()) << variable.name;
            EXPECT_EQ(name.substr(2), variable.name.substr(2)) << "a tail another string may share is kept";
            EXPECT_NE(name.substr(0, 3), "LD_") << "the loader would read " << name;
            names.push_back(name);
            originals.push_back(variable.name);
        }
    std::sort(originals.begin(), originals.end());
    originals.erase(std::unique(originals.begin(), originals.end()), originals.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.size(), originals.size()) << "two variables would share a private name";
}

// The value follows the variable's patterns, not the order the paths were
// found in: perl's @INC order decides which of two copies of a module wins.
TEST(PluginRecipes, VariableValuesListTheCarriedPathsInTheRecipesOrder)
{
    const zirven::PluginRecipe& perl = recipe_named("perl");
    const std::vector<std::string> carried = {"/usr/share/perl/5.36", "/usr/lib/x86_64-linux-gnu/perl-base",
                                              "/etc/perl", "/usr/lib/x86_64-linux-gnu/perl5/5.36"};
    EXPECT_EQ(zirven::plugin_variable_value(perl.variables.front(), carried, x86_64()),
              "{BUNDLE}/etc/perl:{BUNDLE}/usr/lib/x86_64-linux-gnu/perl5/5.36:"
              "{BUNDLE}/usr/lib/x86_64-linux-gnu/perl-base:{BUNDLE}/usr/share/perl/5.36");
    EXPECT_EQ(zirven::plugin_variable_value(perl.variables.front(), {}, x86_64()), "");
}

struct FillCase {
    const char* label;
    std::string text;
    std::string expected;
    std::size_t count;
};

const std::vector<std::string> FILL_PATHS = {"/usr/lib/loaders", "/usr/lib/loaders/png", "/usr/share/fonts"};

class FillBundlePaths : public testing::TestWithParam<FillCase> {};

TEST_P(FillBundlePaths, PutTheTokenBeforeEachWholePath)
{
    std::size_t count = 0;
    EXPECT_EQ(zirven::fill_bundle_paths(GetParam().text, FILL_PATHS, &count), GetParam().expected);
    EXPECT_EQ(count, GetParam().count);
}

const FillCase FILL_CASES[] = {
    {"quoted_file_below_a_path", "\"/usr/lib/loaders/svg.so\"\n", "\"{BUNDLE}/usr/lib/loaders/svg.so\"\n", 1},
    {"longest_path_wins_once", "/usr/lib/loaders/png/a", "{BUNDLE}/usr/lib/loaders/png/a", 1},
    {"xml_element", "<dir>/usr/share/fonts</dir>", "<dir>{BUNDLE}/usr/share/fonts</dir>", 1},
    {"a_longer_name_is_another_path", "/usr/share/fonts-extra /usr/lib/loadersX", "/usr/share/fonts-extra /usr/lib/loadersX",
     0},
    {"inside_another_path", "/opt/usr/share/fonts x/usr/share/fonts", "/opt/usr/share/fonts x/usr/share/fonts", 0},
    {"list_of_paths", "/usr/share/fonts:/usr/lib/loaders", "{BUNDLE}/usr/share/fonts:{BUNDLE}/usr/lib/loaders", 2},
    {"nothing_named", "", "", 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, FillBundlePaths, testing::ValuesIn(FILL_CASES), CaseLabel());

// What the launcher must be told goes through its settings and back.
TEST(PluginRecipes, EnvironmentAndFilledEntriesGoThroughTheSettings)
{
    zirven::LauncherSettings settings;
    settings.start_arguments = {"a"};
    settings.environment = {"ZVRL5LIB={BUNDLE}/etc/perl", "ZVGIC="};
    settings.filled_entries = {"q:usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders.cache", "x:etc/fonts/fonts.conf"};
    const auto section = zirven::encode_settings(settings);
    const std::optional<zirven::LauncherSettings> back = zirven::decode_settings(section);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start_arguments, settings.start_arguments);
    EXPECT_EQ(back->environment, settings.environment);
    EXPECT_EQ(back->filled_entries, settings.filled_entries);

    // A launcher made before the environment existed has none.
    const std::optional<zirven::LauncherSettings> older =
        zirven::decode_settings(std::span(section).first(zirven::SETTINGS_ENVIRONMENT_OFFSET));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->start_arguments, settings.start_arguments);
    EXPECT_TRUE(older->environment.empty());

    settings.environment = {std::string(zirven::SETTINGS_ENVIRONMENT_SIZE, 'x')};
    EXPECT_THROW(zirven::encode_settings(settings), std::exception);
}

} // namespace
