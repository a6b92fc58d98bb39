// The extraction directory that pack and link write into a launcher's
// settings (--extract-to, --cache), what list shows of it, the templates
// refused at packing, and a settings section left zero without either.
#include "support/tool_fixtures.hpp"

#include "zirven/archive/launcher_settings.hpp"
#include "zirven/format.h"

#include <functional>

#include <gtest/gtest.h>
#include <regex>

// The digest that --cache names, computed here independently of the tool.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#define XXH_INLINE_ALL
#include <xxhash.h>
#pragma GCC diagnostic pop

namespace zirven_test {
namespace {

using zirven::SETTINGS_MAIN_OFFSET;
using zirven::SETTINGS_SECTION_NAME;
using zirven::SETTINGS_SIZE;

// Runs the tool to make launchers, then reads the extraction template and main name back from the
// launcher's ELF settings section and compares them with what list prints. The Packing fixture
// gives every test its own sample application and a blob made from it, so pack and link can be run
// on the same content. Refusals are checked by exit status, exact message and the absence of an
// output file. The last tests overwrite the settings inside a finished launcher and hold the
// launcher's own behavior against verify and list.
const std::string PER_RUN = " (a fresh directory per run, removed afterwards)";
const std::string CACHED = " (cached: unpacked once, reused by later runs)";

struct Settings {
    std::string templ;
    std::string main;
};

// The two texts of file's settings section, which must have its full size.
Settings settings_of(const fs::path& file)
{
    // A missing section and one of the wrong size both throw, which fails the test before an
    // offset is applied to bytes that are not there.
    std::optional<Section> section = elf_section(file, SETTINGS_SECTION_NAME);
    if (!section || section->bytes.size() != SETTINGS_SIZE)
        throw std::runtime_error("no settings section of the right size in " + file.string());
    // Each text is read up to its first NUL, so the padding behind it does not take part in
    // comparisons.
    return {section->bytes.c_str(), section->bytes.c_str() + SETTINGS_MAIN_OFFSET};
}

std::string blob_in(const fs::path& launcher)
{
    // The section holds a length field and then the blob; the field is cut off so that the result
    // is the blob alone, as the digest needs it.
    return elf_section(launcher, zirven::PAYLOAD_SECTION_NAME)->bytes.substr(zirven::PAYLOAD_LENGTH_SIZE);
}

std::string last_line(const std::string& text)
{
    // The search starts one character before the final newline, so that newline is not the one
    // found. For "a\nb\n" it starts at index 2, finds the newline at 1 and returns "b\n". With
    // empty text the subtraction wraps to a huge position, nothing is found and the result is
    // empty.
    const std::size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// An application, its blob, and launchers made from them.
class Packing : public testing::Test {
protected:
    // The application must exist before the blob is made from it. A failed assertion here keeps
    // gtest from running the test body, so no test goes on without its blob.
    void SetUp() override
    {
        make_sample_app(app);
        fs::create_directory(tmp);
        RunResult made = zirven({"blob", "--quiet", app.string(), "--main", SAMPLE_MAIN, "-o", blob.string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    RunResult zirven(std::vector<std::string> arguments) const { return run_zirven(arguments, tmp); }

    // "pack" or "link" into output, with options after the rest.
    RunResult make(const std::string& how, const fs::path& output, const std::vector<std::string>& options) const
    {
        // The two commands start from different inputs: pack reads the application directory and
        // needs the main program named, while link reads the finished blob, which already has its
        // first entry.
        std::vector<std::string> arguments =
            how == "pack" ? std::vector<std::string>{"pack", "--quiet", app.string(), "--main", SAMPLE_MAIN}
                          : std::vector<std::string>{"link", blob.string()};
        arguments.insert(arguments.end(), {"-o", output.string()});
        // The options go last so that a test can pass "--" and a start command, after which
        // nothing else may be added.
        arguments.insert(arguments.end(), options.begin(), options.end());
        return zirven(arguments);
    }

    // Members are initialized in the order of their declaration and the paths below are built from
    // scratch, so it has to stay first.
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path tmp = scratch / "tmp";
    fs::path blob = scratch / "app.blob";
};

struct WrittenCase {
    const char* label;
    std::string how;
    std::string templ;
    std::string kind;  // how list describes it
    // A per-run template without {RANDOM}: names that anyone can work out.
    bool warned = false;
};

using zirven_test::PrintTo;

// Packing already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ExtractTo : public Packing, public testing::WithParamInterface<WrittenCase> {};

TEST_P(ExtractTo, IsWrittenWithTheMainAndShownByList)
{
    const fs::path output = scratch / "launcher";
    RunResult made = make(GetParam().how, output, {"--extract-to", GetParam().templ});
    ASSERT_EQ(made.status, 0) << made.err;
    // The whole of stderr is compared, so a template that deserves no warning must leave it empty.
    EXPECT_EQ(made.err, GetParam().warned ? "zirven: warning: --extract-to '" + GetParam().templ +
                                                "' names each run's directory without {RANDOM}: another local user "
                                                "can make that name first and stop every run; add {RANDOM}\n"
                                          : "");
    const Settings settings = settings_of(output);
    // The template is stored as it was typed, tokens and letter case included; it is not expanded
    // at packing.
    EXPECT_EQ(settings.templ, GetParam().templ);
    EXPECT_EQ(settings.main, SAMPLE_MAIN);

    RunResult listed = zirven({"list", output.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(last_line(listed.out), "extract to: " + GetParam().templ + GetParam().kind + "\n");
}

// A template counts as per run when it holds a token that changes between runs, here PID, TIME or
// RANDOM; HOME, CACHE_DIR and PROGRAM_BASE leave it cached. The first case has {random} in lower
// case and expects no warning, so token names are matched in any letter case there too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTo,
    testing::Values(WrittenCase{"pack_per_run", "pack", "{TEMP}/app_{PID}_{random}", PER_RUN},
                    WrittenCase{"pack_cached", "pack", "{HOME}/.app/{program_base}", CACHED},
                    WrittenCase{"pack_per_run_without_random", "pack", "{TEMP}/app_{PID}", PER_RUN, true},
                    WrittenCase{"link_per_run", "link", "/var/tmp/app-{TIME}", PER_RUN, true},
                    WrittenCase{"link_cached", "link", "{CACHE_DIR}/app/1.0", CACHED}),
    CaseLabel());

// Arguments after "--" are the start command, shown by list; ones that do
// not fit the settings are refused in one line, before anything is written.
TEST_F(Packing, StartCommandIsWrittenAndShownByListAndRefusedWhenTooLong)
{
    const fs::path output = scratch / "launcher";
    // The first "--" ends the options and is not stored. The last one comes after it and is
    // therefore an ordinary argument, which list shows in quotes like the others.
    RunResult made = make("pack", output, {"--", "{BUNDLE}/app/index.js", "two words", "--"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult listed = zirven({"list", output.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(last_line(listed.out), "start command: <program> '{BUNDLE}/app/index.js' 'two words' '--' <arguments>\n");

    const fs::path too_long = scratch / "too-long";
    // One argument as long as the whole arguments field cannot fit, since the field also has to
    // hold the count and a NUL.
    RunResult refused = make("pack", too_long, {"--", std::string(zirven::SETTINGS_ARGUMENTS_SIZE, 'x')});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zirven: error: the start command's arguments do not fit the launcher's settings: at most "
                           "4094 bytes with a NUL after each, and no NUL inside one\n");
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as something written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(too_long)));
}

TEST_F(Packing, WithoutAnOptionTheSettingsStayZeroAndListShowsTheBuiltInTemplate)
{
    for (const std::string how : {"pack", "link"}) {
        const fs::path output = scratch / (how + "-launcher");
        RunResult made = make(how, output, {});
        ASSERT_EQ(made.status, 0) << made.err;
        // The main name stays zero as well: it is stored only together with a template or a start
        // command.
        EXPECT_EQ(elf_section(output, SETTINGS_SECTION_NAME)->bytes, std::string(SETTINGS_SIZE, '\0')) << how;
        EXPECT_EQ(last_line(zirven({"list", output.string()}).out),
                  "extract to: {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM} (built in, a fresh directory per run, "
                  "removed afterwards)\n")
            << how;
    }
    // A bare blob has no settings.
    EXPECT_EQ(zirven({"list", blob.string()}).out.find("extract to:"), std::string::npos);
}

struct RefusedCase {
    const char* label;
    std::string templ;
    std::string why;  // the line after "--extract-to: "
};

// Positions in the messages count from 1. In "{TEMP}/a{PID" the first token fills bytes 1 to 6,
// the slash is 7, "a" is 8 and the open brace is 9. The too_long case is a slash and 1023 letters,
// 1024 bytes, one over the limit.
const RefusedCase REFUSED[] = {
    {"unknown_token", "{TEMP}/{USER}",
     "unknown token '{USER}' (known, in any letter case: TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, "
     "CACHE_DIR, RANDOM, TIME_US, TIME)"},
    {"empty_token", "/x/{}", "empty token '{}' at byte 4"},
    {"unclosed", "{TEMP}/a{PID", "'{' at byte 9 is never closed"},
    {"stray_close", "{TEMP}/a}b", "'}' at byte 9 closes no token (a literal brace cannot be written)"},
    {"nested", "/x{a{TEMP}", "'{' at byte 5 is inside the token opened at byte 3"},
    {"too_long", "/" + std::string(1023, 'a'), "the template is 1024 bytes long; at most 1023"},
    {"relative", "app/{PID}",
     "'app/{PID}' is not an absolute path: start it with '/', {TEMP}, {HOME}, {CACHE_DIR} or {PROGRAM_DIR}"},
    {"relative_token", "{PROGRAM_BASE}/x",
     "'{PROGRAM_BASE}/x' is not an absolute path: start it with '/', {TEMP}, {HOME}, {CACHE_DIR} or {PROGRAM_DIR}"},
    {"root_itself", "{HOME}/", "'{HOME}/' names a root itself, not a directory below it"},
    {"dot_dot", "{TEMP}/../x", "'{TEMP}/../x' has a '..' component"},
};

class RefusedTemplate : public Packing, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTemplate, IsAUsageErrorOfOneLineLeavingNothing)
{
    for (const std::string how : {"pack", "link"}) {
        const fs::path output = scratch / "launcher";
        RunResult made = make(how, output, {"--extract-to", GetParam().templ});
        // Status 2 marks a usage error, as against 1 for bad input such as a damaged blob.
        EXPECT_EQ(made.status, 2) << how;
        EXPECT_EQ(made.err, "zirven: error: --extract-to: " + GetParam().why + " (see zirven " + how + " --help)\n")
            << how;
        EXPECT_FALSE(exists_no_follow(output)) << how;
    }
    // Listing the whole scratch directory also catches a temporary file left beside the output,
    // which the check of the output path alone would miss.
    EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"app", "app.blob", "tmp"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTemplate, testing::ValuesIn(REFUSED), CaseLabel());

TEST_F(Packing, CacheNamesTheOutputAndTheDigestOfTheBlob)
{
    // Braces in a template can only mean a token, so the output's name cannot go in as it is: each
    // brace becomes "_" and "my{app}" turns into "my_app_".
    const fs::path first = scratch / "my{app}";
    // The output's file name is part of the template, so the copies go into separate directories
    // under the same name; otherwise the templates would differ whatever the digest did.
    const fs::path again = scratch / "again" / "my{app}";
    const fs::path linked = scratch / "linked" / "my{app}";
    fs::create_directories(again.parent_path());
    fs::create_directories(linked.parent_path());
    ASSERT_EQ(make("pack", first, {"--cache"}).status, 0);
    ASSERT_EQ(make("pack", again, {"--cache"}).status, 0);
    ASSERT_EQ(make("link", linked, {"--cache"}).status, 0);

    const Settings settings = settings_of(first);
    std::smatch match;
    // Sixteen hex digits are a 64-bit digest in full.
    ASSERT_TRUE(std::regex_match(settings.templ, match, std::regex(R"(\{CACHE_DIR\}/zirven/my_app_-([0-9a-f]{16}))")))
        << settings.templ;
    const std::string blob_bytes = blob_in(first);
    char digits[17];
    // The zero padding matters: a digest with leading zeros would otherwise print shorter than the
    // 16 digits in the template. The 17th byte of the buffer is for the NUL.
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(blob_bytes.data(), blob_bytes.size())));
    EXPECT_EQ(match[1].str(), digits);
    EXPECT_EQ(settings.main, SAMPLE_MAIN);
    EXPECT_EQ(last_line(zirven({"list", first.string()}).out), "extract to: " + settings.templ + CACHED + "\n");

    // The same payload gives the same name, packed or linked; a changed one
    // another.
    EXPECT_EQ(settings_of(again).templ, settings.templ);
    EXPECT_EQ(settings_of(linked).templ, settings.templ);
    // The change is made in the application and packed again. Linking would not show it, because
    // the fixture's blob was made from the old content.
    write_file(app / "a.txt", "changed");
    const fs::path changed = scratch / "changed" / "my{app}";
    fs::create_directories(changed.parent_path());
    ASSERT_EQ(make("pack", changed, {"--cache"}).status, 0);
    // The readable part of the name stays the same, so the difference checked next lies in the
    // digest.
    EXPECT_TRUE(settings_of(changed).templ.starts_with("{CACHE_DIR}/zirven/my_app_-"));
    EXPECT_NE(settings_of(changed).templ, settings.templ);
}

TEST_F(Packing, CacheAndExtractToTogetherAreRefused)
{
    RunResult made = make("pack", scratch / "launcher", {"--cache", "--extract-to", "/x"});
    EXPECT_EQ(made.status, 2);
    EXPECT_EQ(made.err, "zirven: error: --extract-to excludes --cache (see zirven pack --help)\n");
    EXPECT_FALSE(exists_no_follow(scratch / "launcher"));
}

TEST_F(Packing, LinkRefusesABlobWhoseMainCannotBeRead)
{
    const fs::path damaged = scratch / "damaged.blob";
    write_file(damaged, wrap_blob("not a zstd frame"));
    // --cache is what makes link read the first entry's name from the compressed data, and so what
    // brings the damage to light here.
    RunResult made = zirven({"link", damaged.string(), "-o", (scratch / "launcher").string(), "--cache"});
    EXPECT_EQ(made.status, 1);
    // The text after the last colon is zstd's own wording for data that does not begin like a
    // frame.
    EXPECT_EQ(made.err, "zirven: error: cannot read the first entry's name, which --extract-to and --cache need, "
                        "from blob '" + damaged.string() + "': the zstd frame is damaged: Unknown frame descriptor\n");
    EXPECT_FALSE(exists_no_follow(scratch / "launcher"));
}

// One table of settings sections, held against the launcher that carries
// them and against verify and list, which read them by the same rule: what
// the launcher refuses (before it writes anything), verify refuses; and
// list shows the template that the launcher takes.
struct DecodedCase {
    const char* label;
    zirven::LauncherSettings packed;
    // Applied to the encoded bytes, for damage that the settings structure cannot express, such as
    // a text without its NUL. Null leaves the encoding as it is.
    std::function<void(std::string& section)> damage;
    bool refused;
    std::string shown;  // list's "extract to:" line, when not refused
};

// The template has no token that changes between runs, so list describes these settings as cached.
// The lists of arguments, environment and filled entries stay empty until a case adds to them.
zirven::LauncherSettings cached_settings()
{
    zirven::LauncherSettings settings;
    settings.extract_template = "{TEMP}/benign";
    settings.main_name = SAMPLE_MAIN;
    return settings;
}

// The encoder takes entries such as "NOEQUALS" without complaint, which lets a case bring a
// malformed one to the three readers without patching bytes.
zirven::LauncherSettings with_environment(std::vector<std::string> environment)
{
    zirven::LauncherSettings settings = cached_settings();
    settings.environment = std::move(environment);
    return settings;
}

// Overwrites the field's text after its count.
void overwrite(std::string& section, std::size_t offset, std::string_view text)
{
    // Replaces as many bytes as it inserts, so the section keeps its size and later fields their
    // offsets. The count is left alone; a case that needs another one sets it itself.
    section.replace(offset + zirven::SETTINGS_LIST_COUNT_SIZE, text.size(), text);
}

// substr(2) drops the space and the opening parenthesis of PER_RUN, leaving "a fresh directory per
// run, removed afterwards)" to follow "built in, ". It must be defined before the table below,
// which copies it while it is initialized.
const std::string BUILT_IN_LINE =
    "extract to: " + std::string(zirven::DEFAULT_EXTRACT_TEMPLATE) + " (built in, " + PER_RUN.substr(2) + "\n";

const DecodedCase DECODED_CASES[] = {
    {"sound", cached_settings(), nullptr, false, "extract to: {TEMP}/benign" + CACHED + "\n"},
    {"template_without_its_last_nul_is_the_built_in_one", cached_settings(),
     [](std::string& s) {
         // "{TEMP}/benign" is 13 characters long, so everything from its NUL to the end of the
         // field becomes "x" and no terminator is left. This is the one kind of damage in the
         // table that is not refused: the readers fall back to the built-in template.
         s.replace(zirven::SETTINGS_TEMPLATE_OFFSET + 13, zirven::SETTINGS_TEMPLATE_SIZE - 13,
                   zirven::SETTINGS_TEMPLATE_SIZE - 13, 'x');
     },
     false, BUILT_IN_LINE},
    {"environment_without_equals", with_environment({"NOEQUALS"}), nullptr, true, ""},
    {"environment_without_a_name", with_environment({"=value"}), nullptr, true, ""},
    {"environment_text_without_its_end", with_environment({"A=b"}),
     [](std::string& s) {
         // The count written for "A=b" still announces an entry, but the text now fills the field
         // without a NUL to end it.
         overwrite(s, zirven::SETTINGS_ENVIRONMENT_OFFSET,
                   std::string(zirven::SETTINGS_ENVIRONMENT_SIZE - zirven::SETTINGS_LIST_COUNT_SIZE, 'e'));
     },
     true, ""},
    {"arguments_without_their_end", cached_settings(),
     [](std::string& s) {
         // These settings have no arguments, so the count has to be raised by hand; with a count
         // of zero there would be no entry whose end could be missing.
         s[zirven::SETTINGS_ARGUMENTS_OFFSET] = '\x01';
         overwrite(s, zirven::SETTINGS_ARGUMENTS_OFFSET,
                   std::string(zirven::SETTINGS_ARGUMENTS_SIZE - zirven::SETTINGS_LIST_COUNT_SIZE, 'a'));
     },
     true, ""},
    {"filled_entry_of_no_known_format", cached_settings(),
     [](std::string& s) {
         // The count is raised to announce one entry, and its text lacks a prefix like the "q:" in
         // the "q:big.txt" used further down.
         s[zirven::SETTINGS_FILLED_OFFSET] = '\x01';
         overwrite(s, zirven::SETTINGS_FILLED_OFFSET, "a.txt");
     },
     true, ""},
};

class DecodedByOneRule : public Packing, public testing::WithParamInterface<DecodedCase> {};

TEST_P(DecodedByOneRule, TheLauncherVerifyAndListAgree)
{
    const DecodedCase& c = GetParam();
    const fs::path output = scratch / "launcher";
    // Packed with a known template so that the section can be found in the file; its contents are
    // then replaced by the case's own.
    ASSERT_EQ(make("pack", output, {"--extract-to", "{TEMP}/benign"}).status, 0);
    std::string file = read_file(output);
    const std::string old_section = elf_section(output, SETTINGS_SECTION_NAME)->bytes;
    // Found by its template: zeros alone could match anywhere.
    const std::size_t at = file.find("{TEMP}/benign" + std::string(100, '\0'));
    ASSERT_NE(at, std::string::npos);
    // Confirms that the match is the start of the whole settings section and not another copy of
    // the template text.
    ASSERT_EQ(file.compare(at, old_section.size(), old_section), 0);
    const auto encoded = zirven::encode_settings(c.packed);
    std::string section(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    if (c.damage)
        c.damage(section);
    // The new section is as long as the old one, so nothing else in the executable moves.
    file.replace(at, section.size(), section);
    write_file(output, file, 0755);

    RunResult verified = zirven({"verify", output.string()});
    RunResult listed = zirven({"list", output.string()});
    Launch launch = command({output.string()});
    // Points {TEMP} at the fixture's own directory, so that whatever the launcher unpacks would
    // show up in the listing below.
    launch.env["TMPDIR"] = tmp.string();
    RunResult ran = run(launch);
    if (c.refused) {
        EXPECT_EQ(ran.status, 2) << ran.err;
        EXPECT_EQ(ran.out, "Error, couldn't decode attached data.\n");
        EXPECT_EQ(verified.status, 1) << verified.out;
        // verify has to name the settings as the reason; the payload itself is intact, so another
        // message would mean that it tripped over something else.
        EXPECT_NE(verified.err.find("the launcher's settings are damaged"), std::string::npos) << verified.err;
        EXPECT_NE(listed.out.find("settings: damaged ("), std::string::npos) << listed.out;
        EXPECT_TRUE(list_dir(tmp).empty()) << "the refused launcher wrote something";
    } else {
        EXPECT_EQ(ran.status, 7) << ran.err; // the sample's start script
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_NE(listed.out.find(c.shown), std::string::npos) << listed.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodedByOneRule, testing::ValuesIn(DECODED_CASES), CaseLabel());

// A filled entry is taken whole: one over its bound is damaged data to the
// launcher, and verify says so first.
TEST_F(Packing, AFilledEntryOverItsBoundIsRefusedByTheLauncherAndVerify)
{
    // One byte over the bound: 65537 bytes against the 65536 that the message names. The size has
    // to be wrong in the payload itself, so the file is added before packing.
    write_file(app / "big.txt", std::string(zirven::FILLED_FILE_MAX + 1, 'b'));
    const fs::path output = scratch / "launcher";
    ASSERT_EQ(make("pack", output, {"--extract-to", "{TEMP}/benign"}).status, 0);
    std::string file = read_file(output);
    const std::size_t at = file.find("{TEMP}/benign" + std::string(100, '\0'));
    ASSERT_NE(at, std::string::npos);
    zirven::LauncherSettings settings = cached_settings();
    // The settings themselves are well formed. The refusal comes from holding this name against
    // the size of the entry in the payload, which reading the settings alone cannot show.
    settings.filled_entries = {"q:big.txt"};
    const auto encoded = zirven::encode_settings(settings);
    // The encoded settings have the section's fixed size, so they cover the old ones exactly and
    // the payload stays as it was packed.
    file.replace(at, encoded.size(), reinterpret_cast<const char*>(encoded.data()), encoded.size());
    write_file(output, file, 0755);

    RunResult verified = zirven({"verify", output.string()});
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.err.find("is filled as it is unpacked but longer than 65536 bytes"), std::string::npos)
        << verified.err;
    Launch launch = command({output.string()});
    launch.env["TMPDIR"] = tmp.string();
    RunResult ran = run(launch);
    // The launcher reports this with the same status and text as damaged settings, so only verify
    // tells the user which of the two it is.
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.out, "Error, couldn't decode attached data.\n");
}

} // namespace
} // namespace zirven_test
