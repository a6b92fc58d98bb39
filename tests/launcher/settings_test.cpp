// The settings section, decoded once: what the launcher takes from sections
// that the tool encodes, from damaged ones, and the start command that it
// builds from them.
#include "bundled_loader.h"
#include "path_template.h"
#include "settings.h"
#include "start_command.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::ExitedWithCode;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

using Section = std::array<std::byte, zirven::SETTINGS_SIZE>;

// Overwrites count bytes at offset with c.
void fill(Section& section, std::size_t offset, std::size_t count, char c)
{
    // Nothing checks the range: offset + count must stay within SETTINGS_SIZE. Filling a whole
    // field with a character other than NUL leaves its text without an end, which is how most of
    // the damage below is made.
    std::memset(section.data() + offset, c, count);
}

struct Decoded {
    std::string extraction_template;
    std::string main_entry;
    std::uint8_t flags;
    std::uint64_t digest;
    std::vector<std::string> start_arguments;
    // When true, start_arguments is not compared, so a damaged case leaves that list empty.
    bool start_arguments_damaged;
};

// One row of the decode table: packed is encoded, the encoded bytes are damaged if the row asks
// for it, and the decoded state is compared with expected.
struct DecodeCase {
    const char* label;
    zirven::LauncherSettings packed;
    std::function<void(Section&)> damage; // applied to the encoded section; null: none
    Decoded expected;
};

// The decoded settings live in the global launcher_state, so it is reset on both sides of a test;
// otherwise one case could pass on values left by another.
class DecodeSettings : public testing::TestWithParam<DecodeCase> {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }
};

TEST_P(DecodeSettings, TheStateHoldsWhatTheSectionSays)
{
    const DecodeCase& c = GetParam();
    Section section = zirven::encode_settings(c.packed);
    // An empty std::function throws when it is called, so rows with a null damage must skip this
    // step.
    if (c.damage)
        c.damage(section);
    zirven_test::use_settings_section(section);

    const Settings& s = launcher_state.settings;
    EXPECT_STREQ(s.extraction_template, c.expected.extraction_template.c_str());
    EXPECT_STREQ(s.main_entry, c.expected.main_entry.c_str());
    EXPECT_EQ(s.flags, c.expected.flags);
    EXPECT_EQ(s.digest, c.expected.digest);
    EXPECT_EQ(s.start_arguments_damaged, c.expected.start_arguments_damaged);
    // The count and the texts of damaged arguments cannot be relied on, so they are walked only
    // when the decoder accepted them.
    if (!s.start_arguments_damaged) {
        std::vector<std::string> arguments;
        const char* text = s.start_arguments;
        // The arguments lie end to end, each closed by its NUL. For "{BUNDLE}/lib/ld.so", "" and
        // "--library-path" the steps are 19, 1 and 15 bytes. The count has to bound the loop,
        // because an empty argument is valid and cannot mark the end.
        for (std::size_t i = 0; i < s.start_argument_count; ++i, text += strlen(text) + 1)
            arguments.emplace_back(text);
        EXPECT_EQ(arguments, c.expected.start_arguments);
    }
}

zirven::LauncherSettings with_arguments(std::vector<std::string> arguments)
{
    zirven::LauncherSettings settings;
    settings.start_arguments = std::move(arguments);
    return settings;
}

// Gives each field that Decoded compares a value other than its default, so a row that damages one
// field also shows that the others still decode. The three flags together are the 0x07 that the
// rows expect.
zirven::LauncherSettings everything()
{
    zirven::LauncherSettings settings;
    settings.extract_template = "{CACHE_DIR}/zirven/app-0123456789abcdef";
    settings.main_name = "bin/app";
    settings.flags = zirven::SETTINGS_FLAG_ARGV0_ENTRY | zirven::SETTINGS_FLAG_GCONV | zirven::SETTINGS_FLAG_LOADER_SLOTS;
    settings.digest = 0x0123456789abcdefULL;
    settings.start_arguments = {"{BUNDLE}/lib/ld.so", "", "--library-path"};
    return settings;
}

// Must stay above DECODE_CASES: objects of one source file are initialized in the order of their
// definitions, and the rows copy this string.
const std::string BUILT_IN = EXTRACTION_DIR_TEMPLATE;

// A text field without its NUL falls back alone: the template to the built-in one, the main name
// to an empty one. Start arguments have no fallback and are marked as damaged. The last row is the
// upper limit: one argument as long as the field less its count and less one byte for the NUL,
// which must still decode.
const DecodeCase DECODE_CASES[] = {
    {"template_launcher", {}, nullptr, {BUILT_IN, "", 0, 0, {}, false}},
    {"every_field", everything(), nullptr,
     {"{CACHE_DIR}/zirven/app-0123456789abcdef", "bin/app", 0x07, 0x0123456789abcdefULL,
      {"{BUNDLE}/lib/ld.so", "", "--library-path"}, false}},
    {"template_without_its_nul_is_the_built_in_one", everything(),
     [](Section& s) { fill(s, zirven::SETTINGS_TEMPLATE_OFFSET, zirven::SETTINGS_TEMPLATE_SIZE, 'x'); },
     {BUILT_IN, "bin/app", 0x07, 0x0123456789abcdefULL, {"{BUNDLE}/lib/ld.so", "", "--library-path"}, false}},
    {"main_name_without_its_nul_is_unknown", everything(),
     [](Section& s) { fill(s, zirven::SETTINGS_MAIN_OFFSET, zirven::SETTINGS_MAIN_SIZE, 'm'); },
     {"{CACHE_DIR}/zirven/app-0123456789abcdef", "", 0x07, 0x0123456789abcdefULL,
      {"{BUNDLE}/lib/ld.so", "", "--library-path"}, false}},
    {"arguments_that_run_past_their_field_are_damaged", everything(),
     [](Section& s) {
         // The fill starts after the count, so the count still promises three arguments while no
         // NUL is left to end even the first.
         fill(s, zirven::SETTINGS_ARGUMENTS_OFFSET + zirven::SETTINGS_ARGUMENTS_COUNT_SIZE,
              zirven::SETTINGS_ARGUMENTS_SIZE - zirven::SETTINGS_ARGUMENTS_COUNT_SIZE, 'a');
     },
     {"{CACHE_DIR}/zirven/app-0123456789abcdef", "bin/app", 0x07, 0x0123456789abcdefULL, {}, true}},
    {"a_count_beyond_the_texts_is_damaged", {},
     [](Section& s) { s[zirven::SETTINGS_ARGUMENTS_OFFSET + 1] = std::byte{0xff}; },
     {BUILT_IN, "", 0, 0, {}, true}},
    {"arguments_that_fill_their_field_exactly",
     with_arguments({std::string(zirven::SETTINGS_ARGUMENTS_SIZE - zirven::SETTINGS_ARGUMENTS_COUNT_SIZE - 1, 'f')}),
     nullptr,
     {BUILT_IN, "", 0, 0,
      {std::string(zirven::SETTINGS_ARGUMENTS_SIZE - zirven::SETTINGS_ARGUMENTS_COUNT_SIZE - 1, 'f')}, false}},
};
INSTANTIATE_TEST_SUITE_P(Cases, DecodeSettings, testing::ValuesIn(DECODE_CASES), CaseLabel());

// The directory that the program runs from, the state made to say so: a
// cached copy's final one, or the per-run directory.
std::string run_from(bool cached)
{
    // Both directories are set in either case, to different paths, so code that picks the wrong
    // one gives a wrong result instead of an empty one. Call this before the function under test,
    // which fills in the directory when it runs.
    strcpy(launcher_state.extraction_dir, "/tmp/run");
    strcpy(launcher_state.cached_dir, "/home/u/.cache/zirven/app-0123456789abcdef");
    launcher_state.cached_copy = cached;
    return cached ? launcher_state.cached_dir : launcher_state.extraction_dir;
}

// text with every "@" replaced by directory.
std::string with_directory(std::string text, const std::string& directory)
{
    // The search resumes behind the inserted directory, so an "@" inside the directory is not
    // replaced again and the loop ends. With "/tmp/run", "@/lib:@" first becomes "/tmp/run/lib:@";
    // the search goes on at 8, finds the second "@" at 13 and gives "/tmp/run/lib:/tmp/run".
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + directory.size()))
        text.replace(at, 1, directory);
    return text;
}

// The start command: the packed arguments after argv[0], "{BUNDLE}" replaced
// by the directory that the program runs from, the caller's after them.
struct StartCase {
    const char* label;
    std::vector<std::string> packed;
    std::vector<std::string> caller;      // argv, argv[0] first
    bool cached;                          // the program runs from the cached copy's final directory
    std::vector<std::string> expected;    // "@" stands for that directory
};

class StartArguments : public testing::TestWithParam<StartCase> {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }
};

TEST_P(StartArguments, ComeBetweenArgv0AndTheCallersArguments)
{
    const StartCase& c = GetParam();
    zirven::LauncherSettings settings;
    settings.start_arguments = c.packed;
    zirven_test::use_settings(settings);
    const std::string directory = run_from(c.cached);

    // argv needs writable characters, so the constant parameter is copied. The vector must not
    // grow or go away while argv is in use, as argv points into its strings.
    std::vector<std::string> caller = c.caller;
    std::vector<char*> argv;
    for (std::string& argument : caller)
        argv.push_back(argument.data());
    // Ends the vector as main's argv is ended; the count passed below leaves this entry out.
    argv.push_back(nullptr);
    char** result = with_start_arguments(argv.data(), static_cast<int>(caller.size()));

    std::vector<std::string> got;
    // Walking to the null pointer also checks that the returned vector is ended by one.
    for (char** at = result; *at != nullptr; ++at)
        got.emplace_back(*at);
    std::vector<std::string> expected;
    for (const std::string& text : c.expected)
        expected.push_back(with_directory(text, directory));
    EXPECT_EQ(got, expected);
    // The comparison is of pointers, not of contents: with nothing packed, no new vector may be
    // built.
    if (c.packed.empty()) {
        EXPECT_EQ(result, argv.data()) << "without start arguments the caller's vector is used as it is";
    }
}

// Only the complete token is replaced: "{BUNDLE" without its brace passes through unchanged. An
// empty packed argument still takes its place in the vector.
const StartCase START_CASES[] = {
    {"none", {}, {"prog", "a", "b"}, false, {"prog", "a", "b"}},
    {"fixed_arguments", {"-s", "--x"}, {"prog", "a"}, false, {"prog", "-s", "--x", "a"}},
    {"every_token_replaced", {"{BUNDLE}/lib:{BUNDLE}", "{BUNDLE"}, {"prog"}, false, {"prog", "@/lib:@", "{BUNDLE"}},
    {"cached_copy_runs_from_its_final_directory", {"{BUNDLE}/bin/python"}, {"prog", "x"}, true,
     {"prog", "@/bin/python", "x"}},
    {"empty_argument_kept", {""}, {"prog"}, false, {"prog", ""}},
};
INSTANTIATE_TEST_SUITE_P(Cases, StartArguments, testing::ValuesIn(START_CASES), CaseLabel());

// Damaged start arguments end the run once the program is about to start,
// as damaged data (on standard output, as every "couldn't decode" line).
TEST_F(StartArguments, DamagedArgumentsEndTheRunAsDamagedData)
{
    // The count stays at 1 while the text loses its NUL, so the single argument runs past the
    // field.
    Section section = zirven::encode_settings(with_arguments({"a"}));
    fill(section, zirven::SETTINGS_ARGUMENTS_OFFSET + zirven::SETTINGS_ARGUMENTS_COUNT_SIZE,
         zirven::SETTINGS_ARGUMENTS_SIZE - zirven::SETTINGS_ARGUMENTS_COUNT_SIZE, 'a');
    // Decoding happens outside the death test's statement because it only marks the damage; the
    // exit comes from with_start_arguments.
    zirven_test::use_settings_section(section);
    char program[] = "prog";
    char* argv[] = {program, nullptr};
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stdout();
            with_start_arguments(argv, 1);
        },
        ExitedWithCode(2), "^Error, couldn't decode attached data.\n$");
}

// A bundle's environment: each packed "NAME=value" set before the program
// starts, "{BUNDLE}" replaced by the directory it runs from; anything that
// is not an assignment with a name is damage, never passed to putenv.
struct EnvironmentCase {
    const char* label;
    std::vector<std::string> packed;
    bool cached;
    std::vector<std::pair<std::string, std::string>> expected;  // "@" stands for the directory
};

// The tests set variables in this process's own environment, so TearDown removes them. A row that
// sets another name must add it to the list there, or the variable stays set for later tests.
class BundleEnvironment : public testing::TestWithParam<EnvironmentCase> {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override
    {
        for (const char* name : {"ZIRVEN_TEST_P", "ZIRVEN_TEST_Q"})
            unsetenv(name);
        zirven_test::reset_launcher_state();
    }
};

TEST_P(BundleEnvironment, IsSetWithTheDirectoryFilledIn)
{
    const EnvironmentCase& c = GetParam();
    zirven::LauncherSettings settings;
    settings.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS;
    settings.environment = c.packed;
    zirven_test::use_settings(settings);
    const std::string directory = run_from(c.cached);
    prepare_bundle_environment();
    for (const auto& [name, value] : c.expected) {
        const char* got = getenv(name.c_str());
        // Has to be an ASSERT: it leaves the test on a null pointer, which the next line would
        // otherwise compare with a std::string.
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(got, with_directory(value, directory)) << name;
    }
}

// The name ends at the first "=", so "ZIRVEN_TEST_Q=a=b" gives the value "a=b". An empty value is
// still set: getenv must return "", not null.
const EnvironmentCase ENVIRONMENT_CASES[] = {
    {"list_of_paths", {"ZIRVEN_TEST_P={BUNDLE}/etc/perl:{BUNDLE}/usr/share/perl5"}, false,
     {{"ZIRVEN_TEST_P", "@/etc/perl:@/usr/share/perl5"}}},
    {"cached_copy_names_its_final_directory", {"ZIRVEN_TEST_P={BUNDLE}", "ZIRVEN_TEST_Q=a=b"}, true,
     {{"ZIRVEN_TEST_P", "@"}, {"ZIRVEN_TEST_Q", "a=b"}}},
    {"empty_value", {"ZIRVEN_TEST_Q="}, false, {{"ZIRVEN_TEST_Q", ""}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, BundleEnvironment, testing::ValuesIn(ENVIRONMENT_CASES), CaseLabel());

TEST_F(BundleEnvironment, DamageEndsTheRunAsDamagedData)
{
    // Each entry breaks the one packed text in its own way. The second puts "=" over the first
    // letter, giving "=IRVEN_TEST_P=x", which has no name. The third reaches the "=" at 15, two
    // count bytes plus the 13 letters of the name, and gives "ZIRVEN_TEST_P_x", which assigns
    // nothing. That 15 depends on the length of the name packed below.
    const std::vector<std::function<void(Section&)>> damages = {
        [](Section& s) {  // a text runs past the field
            fill(s, zirven::SETTINGS_ENVIRONMENT_OFFSET + zirven::SETTINGS_LIST_COUNT_SIZE,
                 zirven::SETTINGS_ENVIRONMENT_SIZE - zirven::SETTINGS_LIST_COUNT_SIZE, 'e');
        },
        [](Section& s) { fill(s, zirven::SETTINGS_ENVIRONMENT_OFFSET + zirven::SETTINGS_LIST_COUNT_SIZE, 1, '='); },
        [](Section& s) { fill(s, zirven::SETTINGS_ENVIRONMENT_OFFSET + 15, 1, '_'); },  // "ZIRVEN_TEST_P=x" loses its '='
    };
    for (const auto& damage : damages) {
        zirven::LauncherSettings settings;
        settings.environment = {"ZIRVEN_TEST_P=x"};
        // Encoded anew in each round, so that each kind of damage is tried alone.
        Section section = zirven::encode_settings(settings);
        damage(section);
        zirven_test::use_settings_section(section);
        // Only the child calls prepare_bundle_environment, so the loop goes on to the next damage
        // after the exit.
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                prepare_bundle_environment();
            },
            ExitedWithCode(2), "^Error, couldn't decode attached data.\n$");
    }
}

} // namespace
