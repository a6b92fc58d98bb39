// Strings inside objects: where a string stands whole, how it is replaced
// and sealed in place, and how a sealed path is known again.
#include "zirven/bundle/object_strings.hpp"
#include "zirven/system/error.hpp"
#include "support/blob_builder.hpp"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

using zirven_test::byte_copy;

using namespace std::string_literals;
using zirven_test::CaseLabel;
using zirven_test::PrintTo;

// The length comes from the vector, so NULs inside the bytes reach the string and a comparison
// sees the whole buffer.
std::string text_of(const std::vector<std::byte>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct HoldCase {
    const char* label;
    // The cases are written as ""s literals: a plain literal turned into a string would stop at
    // its first NUL.
    std::string bytes;  // as an object holds them, NULs included
    zirven::StringHold hold;  // of "PERL5LIB"
};

// A string starts at the first byte or after an unprintable one, and must end in a NUL. So 0x90
// before the name leaves it whole, while a printable X makes it the tail of "XPERL5LIB". A whole
// occurrence wins over a tail found earlier.
const HoldCase HOLD_CASES[] = {
    {"after_a_nul", "\x90\0PERL5LIB\0"s, zirven::StringHold::whole},
    {"at_the_start_of_the_bytes", "PERL5LIB\0rest"s, zirven::StringHold::whole},
    {"after_a_byte_of_code", "\x90PERL5LIB\0"s, zirven::StringHold::whole},
    {"between_adjacent_nuls", "\0\0PERL5LIB\0\0"s, zirven::StringHold::whole},
    // A linker may keep the name only as the tail of a longer string.
    {"only_the_tail_of_a_longer_string", "\0XPERL5LIB\0"s, zirven::StringHold::tail_only},
    {"a_tail_and_whole_later", "\0XPERL5LIB\0PERL5LIB\0"s, zirven::StringHold::whole},
    {"the_start_of_a_longer_string", "\0PERL5LIBX\0"s, zirven::StringHold::absent},
    {"without_its_nul", "\0PERL5LIB"s, zirven::StringHold::absent},
    {"nowhere", "\0PERL6LIB\0"s, zirven::StringHold::absent},
    {"no_bytes", ""s, zirven::StringHold::absent},
};

class WholeStringSearch : public testing::TestWithParam<HoldCase> {};

TEST_P(WholeStringSearch, CountsOnlyWholeNulTerminatedStrings)
{
    EXPECT_EQ(zirven::string_hold(byte_copy(GetParam().bytes), "PERL5LIB"), GetParam().hold);
}

INSTANTIATE_TEST_SUITE_P(Places, WholeStringSearch, testing::ValuesIn(HOLD_CASES), CaseLabel());

struct ReplaceCase {
    const char* label;
    std::string bytes;
    std::string after;  // "PERL5LIB" replaced by "ZVRL5LIB"
    // How many occurrences were rewritten, not how many were seen: a tail that stays is not
    // counted.
    std::size_t count;
};

// In adjacent_strings one NUL both ends the first name and precedes the second, so a search must
// not use it up: both are replaced and the count is 2. In a_tail_stays the X keeps the first
// occurrence out, and only the second is counted.
const ReplaceCase REPLACE_CASES[] = {
    {"at_the_start_of_the_bytes", "PERL5LIB\0"s, "ZVRL5LIB\0"s, 1},
    {"adjacent_strings", "\0PERL5LIB\0PERL5LIB\0"s, "\0ZVRL5LIB\0ZVRL5LIB\0"s, 2},
    {"a_tail_stays", "\0XPERL5LIB\0PERL5LIB\0"s, "\0XPERL5LIB\0ZVRL5LIB\0"s, 1},
    {"a_longer_string_stays", "\0PERL5LIBX\0"s, "\0PERL5LIBX\0"s, 0},
};

class WholeStringReplace : public testing::TestWithParam<ReplaceCase> {};

TEST_P(WholeStringReplace, ReplacesInPlaceAndCounts)
{
    std::vector<std::byte> bytes = byte_copy(GetParam().bytes);
    EXPECT_EQ(zirven::replace_whole_strings(bytes, "PERL5LIB", "ZVRL5LIB"), GetParam().count);
    EXPECT_EQ(text_of(bytes), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Places, WholeStringReplace, testing::ValuesIn(REPLACE_CASES), CaseLabel());

// In-place replacement needs equal lengths, since everything behind the string must keep its
// offset; here 10 characters would become 5. The bytes are compared after the throw because a
// refusal must come before the first write.
TEST(WholeStringReplace, RefusesAStringOfAnotherLength)
{
    std::vector<std::byte> bytes = byte_copy("\0GCONV_PATH\0"s);
    EXPECT_THROW(zirven::replace_whole_strings(bytes, "GCONV_PATH", "GCONV"), zirven::Error);
    EXPECT_EQ(text_of(bytes), "\0GCONV_PATH\0"s) << "nothing is written";
}

struct ScanCase {
    const char* label;
    std::string bytes;
    // Bytes that may stand inside a string besides the printable ones; empty allows none.
    std::string also;
    std::vector<std::string> strings;  // the whole strings that start with '/'
};

// Any byte neither printable nor in also ends a run, and a run counts only if a NUL ends it. So
// "/a\x01/b\0" loses "/a", which ends at 0x01, and yields "/b", which starts right after it. With
// a tab in also, "/a\t/b" is one string.
const ScanCase SCAN_CASES[] = {
    {"at_the_start_of_the_bytes", "/a\0"s, "", {"/a"}},
    {"adjacent_nuls", "\x90/a\0\0/b\0"s, "", {"/a", "/b"}},
    {"a_tail_and_an_unterminated_one", "\0x/a\0/b"s, "", {}},
    {"inner_slashes_start_nothing", "\0/a/b\0"s, "", {"/a/b"}},
    {"an_unprintable_byte_ends_a_run", "\0/a\x01/b\0"s, "", {"/b"}},
    {"a_tab_where_it_may_stand", "\0/a\t/b\0"s, "\t", {"/a\t/b"}},
    {"a_tab_where_it_may_not", "\0/a\t/b\0"s, "", {"/b"}},
};

class WholeStrings : public testing::TestWithParam<ScanCase> {};

TEST_P(WholeStrings, AreFoundInOrder)
{
    const std::vector<std::byte> bytes = byte_copy(GetParam().bytes);
    std::vector<std::string> found;
    for (const std::string_view string : zirven::whole_strings(bytes, '/', GetParam().also))
        found.emplace_back(string);
    EXPECT_EQ(found, GetParam().strings);
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeStrings, testing::ValuesIn(SCAN_CASES), CaseLabel());

TEST(PrintableBytes, AreASpaceToATilde)
{
    // The counter is wider than a byte: an unsigned char would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(zirven::printable_byte(static_cast<unsigned char>(c)), c >= ' ' && c <= '~') << c;
}

struct SealCase {
    const char* label;
    std::string path;
    std::string sealed;
};

// "/proc/-" overwrites the first 7 characters when the last component starts at offset 7 or later:
// "/var/cache/fontconfig" loses "/var/ca" and keeps "che/fontconfig". In "/etc/xdg" the last
// component starts at offset 5, so the letters before it become dashes instead.
const SealCase SEAL_CASES[] = {
    {"below_proc", "/var/cache/fontconfig", "/proc/-che/fontconfig"},
    {"the_prefix_just_fits", "/abcde/x", "/proc/-x"},
    {"a_directory", "/etc/fonts/", "/proc/-nts/"},
    {"the_loaders_directory", "/usr/lib/x86_64-linux-gnu/", "/proc/-b/x86_64-linux-gnu/"},
    // The last component begins before "/proc/-" would end.
    {"the_loaders_cache", "/etc/ld.so.cache", "/---/ld.so.cache"},
    {"a_short_path", "/etc/xdg", "/---/xdg"},
    {"perls_configuration", "/etc/perl", "/---/perl"},
    {"a_short_directory", "/lib/", "/---/"},
    {"one_letter_directory", "/a/b", "/-/b"},
    // One component has no tail to keep.
    {"a_top_directory", "/usr", "/---"},
};

class SealedPath : public testing::TestWithParam<SealCase> {};

TEST_P(SealedPath, LeadsNowhereAndKeepsTheTail)
{
    const std::string& path = GetParam().path;
    const std::string sealed = zirven::sealed_path(path);
    EXPECT_EQ(sealed, GetParam().sealed);
    ASSERT_EQ(sealed.size(), path.size());
    // Offset of the last component. It is 1 for "/usr", which has no tail to compare, and equals
    // the size for "/etc/fonts/", where both substrings are empty.
    const std::size_t tail = path.rfind('/') + 1;
    if (tail > 1) {
        EXPECT_EQ(sealed.substr(tail), path.substr(tail)) << "a linker may have made another string of the tail";
    }
    struct stat status {};
    // lstat does not follow a link, so even a dangling symbolic link at the sealed path would
    // count as existing.
    EXPECT_NE(::lstat(sealed.c_str(), &status), 0) << sealed << " exists";
    EXPECT_TRUE(zirven::is_sealed_path(sealed));
    EXPECT_FALSE(zirven::is_sealed_path(path));
}

TEST_P(SealedPath, IsKnownWhereItStandsWhole)
{
    const std::string sealed = zirven::sealed_path(GetParam().path);
    EXPECT_TRUE(zirven::holds_sealed_path(byte_copy("\x90\0"s + sealed + '\0')));
    EXPECT_FALSE(zirven::holds_sealed_path(byte_copy("\0x"s + sealed + '\0'))) << "the tail of a longer string";
    EXPECT_FALSE(zirven::holds_sealed_path(byte_copy("\0"s + sealed))) << "without its NUL";
    EXPECT_FALSE(zirven::holds_sealed_path(byte_copy("\0"s + GetParam().path + '\0')));
}

INSTANTIATE_TEST_SUITE_P(Paths, SealedPath, testing::ValuesIn(SEAL_CASES), CaseLabel());

TEST(SealedPath, IsNoPathOfTheMachine)
{
    // Near misses of both sealed forms: "/proc/" lacks the dash, "/-x" and "/--x/y" have a first
    // component that is not dashes alone, and "/" has an empty one.
    for (const std::string_view path : {"/proc/self", "/proc/", "/-x", "/--x/y", "/usr/lib", "-", "/", ""})
        EXPECT_FALSE(zirven::is_sealed_path(path)) << path;
}

// A compiled-in list is sealed element by element: a default that leads to
// the machine at its second element leads there as surely as at its first.
TEST(SealedText, SealsEveryElementOfAList)
{
    // Each element is sealed by its own length: "/lib" becomes "/---", while "/usr/local/lib" is
    // long enough for "/proc/-cal/lib". In "/bin:.:" the "." and the empty last element are no
    // absolute paths and stay, as do the colons.
    const std::pair<std::string, std::string> cases[] = {
        {"/etc/magic:/usr/share/misc/magic", "/---/magic:/proc/-are/misc/magic"},
        {"/usr/local/share/:/usr/share/", "/proc/-cal/share/:/proc/-are/"},
        {"/lib:/usr/lib:/usr/local/lib", "/---:/---/lib:/proc/-cal/lib"},
        {"/etc/xdg", "/---/xdg"},
        {"/bin:.:", "/---:.:"},
    };
    for (const auto& [text, sealed] : cases) {
        EXPECT_EQ(zirven::sealed_text(text), sealed) << text;
        EXPECT_EQ(zirven::sealed_text(text).size(), text.size()) << text;
    }
}

TEST(SealedText, ReplacesWholeStringsOnly)
{
    std::vector<std::byte> bytes = byte_copy("\0/lib:/usr/lib\0x/lib:/usr/lib\0"s);
    // The list is searched for as one string, so the copy after "x" is a tail and stays, and the
    // count is 1.
    EXPECT_EQ(zirven::seal_whole_strings(bytes, "/lib:/usr/lib"), 1u);
    EXPECT_EQ(text_of(bytes), "\0/---:/---/lib\0x/lib:/usr/lib\0"s);
    // A sealed list is recognized too, although a colon follows its first sealed element "/---"
    // where a single path would have a slash or its end.
    EXPECT_TRUE(zirven::holds_sealed_path(bytes));
}

} // namespace
