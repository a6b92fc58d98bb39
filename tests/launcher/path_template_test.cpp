// The path-template language: tokens, trailing slashes, capacity, cached
// values and the random identifier.
#include "clock.h"
#include "path_template.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/directory_roots.hpp"
#include "support/launcher_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// While set, the time of day that the expansion reads.
std::optional<timeval> fake_now;

} // namespace

// Takes the place of the launcher's clock in this program, so that the
// clock tokens can be given a time of day of the test's choosing.
timeval time_of_day()
{
    if (fake_now)
        return *fake_now;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Integer division drops what is below a microsecond: 999999999 ns gives 999999, so the value
    // never needs more than six digits.
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

namespace {

using zirven_test::set_env;
using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;

// After a refusal, output still holds the text that fitted before it, and the capacity test
// compares that too.
struct Expansion {
    bool ok;
    std::string output;
};

Expansion expand(const std::string& templ, size_t capacity = PATH_BUFFER_SIZE)
{
    // The 16 spare bytes take in a small overrun, and the text is read up to its terminator, so
    // characters written beyond capacity - 1 would show in the comparison.
    std::vector<char> output(capacity + 16, '#');
    bool ok = expand_path_template(output.data(), templ.c_str(), capacity);
    return {ok, output.data()};
}

class PathTemplate : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        // These variables override what the tokens would otherwise work out, so values inherited
        // from the surroundings would decide the tests.
        for (const char* name : {"ZIRVEN_ONEFILE_PARENT", "ZIRVEN_ONEFILE_START", "ZIRVEN_ONEFILE_TIME_US", "ZIRVEN_ONEFILE_RANDOM"})
            unsetenv(name);
    }
    void TearDown() override
    {
        fake_now.reset();
        zirven_test::reset_launcher_state();
    }

    // As a member, the guard is constructed before SetUp unsets the variables and destroyed after
    // TearDown, so it spans the changes that a test makes to them.
    zirven_test::EnvGuard env_{{"TMPDIR", "HOME", "XDG_CACHE_HOME", "ZIRVEN_ONEFILE_PARENT", "ZIRVEN_ONEFILE_START",
        "ZIRVEN_ONEFILE_TIME_US", "ZIRVEN_ONEFILE_RANDOM"}};
};

std::string home_of_real_user()
{
    // With HOME unset, the password entry of the real user id stands in. Its trailing slashes go
    // as the token's do, so a home of "/" becomes an empty string.
    std::string home = getpwuid(getuid())->pw_dir;
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return home;
}

TEST_F(PathTemplate, ExpandsTokensAndLiterals)
{
    const std::string pid = std::to_string(getpid());
    struct Case {
        std::string templ;
        Env env;
        std::optional<std::string> expected; // nothing: the expansion fails
    };
    // A path token drops the slashes at the end of the whole output so far, not just its own:
    // "a//" followed by an empty TMPDIR leaves "a". An empty TMPDIR gives "", and only an absent
    // one "/tmp". A '{' inside an open token starts a new one and discards the text since the
    // last, so "{X{PID}" is just the process id. A token still open at the end is dropped without
    // failing, up to 1023 characters of name.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"plain/text", {}, "plain/text"},
        {"{TEMP}/x", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/x"},
        {"{temp}", {{"TMPDIR", "/var/tmp"}}, "/var/tmp"},
        {"{Temp}", {{"TMPDIR", "/var/tmp"}}, "/var/tmp"},
        {"{TEMP}", {{"TMPDIR", std::nullopt}}, "/tmp"},
        {"{TEMP}", {{"TMPDIR", "/var/tmp/"}}, "/var/tmp"},
        {"{TEMP}", {{"TMPDIR", "/var/tmp///"}}, "/var/tmp"},
        {"{TEMP}", {{"TMPDIR", "/"}}, ""},
        {"{TEMP}", {{"TMPDIR", ""}}, ""},
        {"{TEMP}/x", {{"TMPDIR", "/"}}, "/x"},
        {"a//{TEMP}", {{"TMPDIR", ""}}, "a"},
        {"a//{HOME}", {{"HOME", ""}}, "a"},
        {"{HOME}/x", {{"HOME", "/home/u//"}}, "/home/u/x"},
        {"{HOME}", {{"HOME", std::nullopt}}, home_of_real_user()},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "/c/"}, {"HOME", "/h"}}, "/c"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", "relative/c"}, {"HOME", "/h/"}}, "/h/.cache"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache"},
        {"{CACHE_DIR}", {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}}, "/h/.cache"},
        {"{PID}", {}, pid},
        {"{pid}", {{"ZIRVEN_ONEFILE_PARENT", "123"}}, "123"},
        {"{X{PID}", {}, pid},
        {"{AB{TEMP}x", {{"TMPDIR", "/t"}}, "/tx"},
        {"abc{TEMP", {}, "abc"},
        {"a}b", {}, "a}b"},
        {"{TEMP}}", {{"TMPDIR", "/t"}}, "/t}"},
        {"{}", {}, std::nullopt},
        {"a{NOPE}b", {}, std::nullopt},
        {"{TEMP }", {}, std::nullopt},
        {"{TEMPX}", {}, std::nullopt},
        {"abc{" + std::string(1023, 'x'), {}, "abc"},
        {"abc{" + std::string(1024, 'x'), {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("template '" + c.templ.substr(0, 40) + "'");
        // A case's settings must end with it: one sets ZIRVEN_ONEFILE_PARENT to 123, while the
        // next expects the real process id and the check after the loop expects the variable to be
        // absent.
        zirven_test::EnvGuard guard({"TMPDIR", "HOME", "XDG_CACHE_HOME", "ZIRVEN_ONEFILE_PARENT"});
        for (const auto& [name, value] : c.env)
            set_env(name, value);
        Expansion e = expand(c.templ);
        EXPECT_EQ(e.ok, c.expected.has_value()) << "output '" << e.output << "'";
        if (c.expected) {
            EXPECT_EQ(e.output, *c.expected);
        }
    }
    // The process id is read, never published.
    EXPECT_EQ(getenv("ZIRVEN_ONEFILE_PARENT"), nullptr);
}

TEST_F(PathTemplate, RefusesWhatDoesNotFitAndKeepsTheOutputBeforeIt)
{
    const std::string long_dir = "/" + std::string(4094, 'v'); // 4095 characters
    struct Case {
        std::string templ;
        size_t capacity;
        Env env;
        bool ok;
        std::string output;
    };
    // Capacity counts the terminator, so 4096 holds 4095 characters. Literal text is copied until
    // the room ends, but a variable's value goes in whole or not at all: "ab{TEMP}" stops at "ab".
    // The value must fit before its slashes are dropped: "/ab//" needs 6 bytes, so capacity 5
    // fails although "/abx" would fit. In the nested case "/h/.cache" needs 10 bytes, and capacity
    // 8 leaves the 7 characters "/h/.cac".
    const std::vector<Case> cases = {
        {std::string(4095, 'a'), 4096, {}, true, std::string(4095, 'a')},
        {std::string(4096, 'a'), 4096, {}, false, std::string(4095, 'a')},
        {"{TEMP}", 4096, {{"TMPDIR", long_dir}}, true, long_dir},
        {"{TEMP}x", 4096, {{"TMPDIR", long_dir}}, false, long_dir},
        {"ab{TEMP}", 4096, {{"TMPDIR", long_dir}}, false, "ab"},
        // The slashes that a path token drops give their room back.
        {"{TEMP}x", 6, {{"TMPDIR", "/ab//"}}, true, "/abx"},
        {"{TEMP}x", 5, {{"TMPDIR", "/ab//"}}, false, ""},
        {"", 1, {}, true, ""},
        {"a", 1, {}, false, ""},
        // A nested template fills the same output under the same capacity.
        {"{CACHE_DIR}", 8, {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}}, false, "/h/.cac"},
        {"{CACHE_DIR}", 10, {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/h"}}, true, "/h/.cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("template '" + c.templ.substr(0, 20) + "' capacity " + std::to_string(c.capacity));
        zirven_test::EnvGuard guard({"TMPDIR", "HOME", "XDG_CACHE_HOME"});
        for (const auto& [name, value] : c.env)
            set_env(name, value);
        Expansion e = expand(c.templ, c.capacity);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.output, c.output);
    }
}

TEST_F(PathTemplate, ProgramTokensDeriveFromTheOwnPath)
{
    struct Case {
        const char* own_path;
        const char* templ;
        std::optional<std::string> expected;
        size_t capacity = PATH_BUFFER_SIZE;
    };
    // PROGRAM_BASE removes a single ".bin", in lower or upper case, so "run.bin.bin" keeps the
    // first. PROGRAM_DIR cuts at the last slash but leaves "/" for a program in the root.
    // "/opt/app" takes 9 bytes with its terminator, one more than the capacity of 8.
    const std::vector<Case> cases = {
        {"/opt/app/run.BIN", "{PROGRAM}", "/opt/app/run.BIN"},
        {"/opt/app/run.BIN", "{PROGRAM_BASE}", "/opt/app/run"},
        {"/opt/app/run.bin.bin", "{program_base}", "/opt/app/run.bin"},
        {"/opt/app/run", "{PROGRAM_BASE}", "/opt/app/run"},
        {"/opt/app/.bin", "{PROGRAM_BASE}", "/opt/app/"},
        {"/opt/app/run.BIN", "{PROGRAM_BASE}.log", "/opt/app/run.log"},
        // Only the text that the token appended may lose ".bin".
        {"n", "x.bi{PROGRAM_BASE}", "x.bin"},
        {"/opt/app/run.BIN", "{PROGRAM_DIR}", "/opt/app"},
        {"/run", "{PROGRAM_DIR}", "/"},
        {"/a/b", "x{PROGRAM_DIR}/y", "x/a/y"},
        {"/opt/app/run", "{PROGRAM_BASE}", std::nullopt, 8},
        {"/opt/app/run", "{PROGRAM_DIR}", std::nullopt, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("own path '") + c.own_path + "', template '" + c.templ + "'");
        zirven_test::reset_launcher_state();
        // A filled own_path is taken as it stands, so the expansion uses this path instead of the
        // test program's; it must be set after the reset.
        strcpy(launcher_state.own_path, c.own_path);
        Expansion e = expand(c.templ, c.capacity);
        EXPECT_EQ(e.ok, c.expected.has_value()) << "output '" << e.output << "'";
        if (c.expected) {
            EXPECT_EQ(e.output, *c.expected);
        }
    }
}

struct CachedToken {
    const char* token;
    const char* variable;
    const char* pattern;
};

// The random value is 8 bytes in base64: ten characters carry 60 bits, and the eleventh the last 4
// with two zero bits behind them, which leaves 16 possible characters. TIME_US is padded to six
// digits; the microseconds in TIME are not.
const CachedToken cached_tokens[] = {
    {"TIME_US", "ZIRVEN_ONEFILE_TIME_US", "^[0-9]{6}$"},
    {"RANDOM", "ZIRVEN_ONEFILE_RANDOM", "^[A-Za-z0-9_-]{10}[AEIMQUYcgkosw048]$"},
    {"TIME", "ZIRVEN_ONEFILE_START", "^[1-9][0-9]*_(0|[1-9][0-9]{0,5})$"},
};

TEST_F(PathTemplate, CachedTokensRepeatTheirValueAndPublishIt)
{
    for (const CachedToken& t : cached_tokens) {
        SCOPED_TRACE(t.token);
        std::string token = std::string("{") + t.token + "}";
        Expansion e = expand(token + "|" + token);
        ASSERT_TRUE(e.ok);
        std::string first = e.output.substr(0, e.output.find('|'));
        EXPECT_EQ(e.output, first + "|" + first);
        EXPECT_THAT(first, testing::MatchesRegex(t.pattern));
        ASSERT_NE(getenv(t.variable), nullptr);
        EXPECT_EQ(getenv(t.variable), first);
        // A later expansion in the same process reuses it.
        EXPECT_EQ(expand(token).output, first);
    }
}

TEST_F(PathTemplate, CachedTokensUseAPresetValueWhateverItHolds)
{
    for (const CachedToken& t : cached_tokens) {
        for (const char* preset : {"", "not/a value", "12"}) {
            SCOPED_TRACE(std::string(t.token) + " preset '" + preset + "'");
            // Being set is what counts, so even the empty string is used unchecked. The overwrite
            // flag replaces the preset of the round before.
            setenv(t.variable, preset, 1);
            Expansion e = expand(std::string("<{") + t.token + "}>");
            EXPECT_TRUE(e.ok);
            EXPECT_EQ(e.output, std::string("<") + preset + ">");
            EXPECT_STREQ(getenv(t.variable), preset);
        }
    }
}

TEST_F(PathTemplate, CachedTokensStoreANewValueEvenWhenItDoesNotFit)
{
    for (const CachedToken& t : cached_tokens) {
        SCOPED_TRACE(t.token);
        unsetenv(t.variable);
        std::string token = std::string("{") + t.token + "}";
        // Capacity 4 holds three characters, too few for the 6 digits, the 11 random characters or
        // the current time. The new value is published all the same, so the retry with more room
        // gets the same one.
        Expansion refused = expand(token, 4);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.output, "");
        ASSERT_NE(getenv(t.variable), nullptr);
        std::string stored = getenv(t.variable);
        EXPECT_THAT(stored, testing::MatchesRegex(t.pattern));
        EXPECT_EQ(expand(token).output, stored);
    }
}

TEST_F(PathTemplate, ClockTokensFormatTheTimeOfDay)
{
    struct Case {
        time_t seconds;
        suseconds_t microseconds;
        const char* time;
        const char* time_us;
    };
    const Case cases[] = {
        {5, 42, "5_42", "000042"},
        {0, 0, "0_0", "000000"},
        {1700000000, 999999, "1700000000_999999", "999999"},
        {1234567890, 100000, "1234567890_100000", "100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // The case before published its values, and these would be reused in place of the new
        // time.
        unsetenv("ZIRVEN_ONEFILE_START");
        unsetenv("ZIRVEN_ONEFILE_TIME_US");
        fake_now = timeval{c.seconds, c.microseconds};
        EXPECT_EQ(expand("{TIME} {TIME_US}").output, std::string(c.time) + " " + c.time_us);
    }
}

TEST_F(PathTemplate, RandomTokenDrawsAFreshIdentifierWhenNoneIsSet)
{
    std::string first = expand("{RANDOM}").output;
    unsetenv("ZIRVEN_ONEFILE_RANDOM");
    std::string second = expand("{RANDOM}").output;
    EXPECT_EQ(first.size(), 11u);
    EXPECT_NE(first, second);
}

TEST_F(PathTemplate, ParentVariableThatIsNotAllDigitsAborts)
{
    // A lenient parser such as strtol would take several of these: it skips a leading space,
    // accepts a sign and stops at the 'a' of "12a". An empty value is refused too, not treated as
    // unset.
    for (const char* value : {"", "12a", "-1", " 7", "0x10", "+5"}) {
        SCOPED_TRACE(std::string("ZIRVEN_ONEFILE_PARENT='") + value + "'");
        setenv("ZIRVEN_ONEFILE_PARENT", value, 1);
        // The expansion runs in a child process that inherits the variable, so the abort does not
        // end the test program.
        EXPECT_EXIT(expand("{PID}"), testing::KilledBySignal(SIGABRT), "");
    }
}

// {TEMP} and {CACHE_DIR} lead where zirven clean looks by default: the
// table that the tool's per_run_root and cache_root are held to too.
class DirectoryRoots : public PathTemplate, public testing::WithParamInterface<zirven_test::DirectoryRootsCase> {};

TEST_P(DirectoryRoots, AreWhereCleanLooks)
{
    const zirven_test::DirectoryRootsCase& c = GetParam();
    set_env("TMPDIR", c.tmpdir);
    set_env("HOME", c.home);
    set_env("XDG_CACHE_HOME", c.xdg_cache_home);
    EXPECT_EQ(expand("{TEMP}/d").output, c.per_run);
    const std::string cache = "{CACHE_DIR}/" + std::string(zirven::CACHE_SUBDIRECTORY);
    EXPECT_EQ(expand(cache).output, zirven_test::with_password_home(c.cache));
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryRoots, testing::ValuesIn(zirven_test::DIRECTORY_ROOTS_CASES),
                         zirven_test::CaseLabel());

TEST(FallbackRandom, XorshiftBytesFromASeed)
{
    struct Case {
        uint32_t seed;
        std::vector<unsigned char> bytes;
    };
    // Each byte is the low byte of one step with shifts 13, 17 and 5: from 1 the first state is
    // 0x42021, hence 0x21, and the next is 0x4080601, hence 0x01. Zero would stay zero under xor
    // and shift, so seed 0 gives the bytes of seed 1.
    const Case cases[] = {
        {1, {0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2}},
        {0, {0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2}},
        {0xdeadbeef, {0xb7, 0x42, 0x58, 0x3b, 0x48, 0x1b, 0x5c, 0xb3}},
        {0xffffffff, {0x1f, 0xff, 0x43, 0xda, 0x91, 0xec, 0xb0, 0xfb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        unsigned char bytes[8];
        fallback_random_bytes(c.seed, bytes);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8), c.bytes);
    }
}

TEST(FallbackRandom, IdentifierIsUnpaddedBase64Url)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char* identifier;
    };
    // Sixty-four one bits make ten groups of 63, which is '_', and a last 1111 padded with 00,
    // which is 60 or '8'. The bytes 0xfb, 0xef, 0xbe split into four groups of 62, which is '-'.
    // Plain base64 has '/' and '+' in these places.
    const Case cases[] = {
        {{0x21, 0x01, 0xc5, 0x4f, 0xd1, 0xd0, 0x1a, 0xb2}, "IQHFT9HQGrI"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "__________8"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "AQIDBAUGBwg"},
        {{0xfb, 0xef, 0xbe, 0x00, 0x10, 0x83, 0x10, 0x51}, "----ABCDEFE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Eleven characters and a terminator take 12 bytes. The '#' fill holds no zero byte, so
        // the terminator that the comparison needs must come from the encoder.
        char identifier[13];
        memset(identifier, '#', sizeof identifier);
        encode_random_identifier(c.bytes.data(), identifier);
        EXPECT_STREQ(identifier, c.identifier);
    }
}

} // namespace
