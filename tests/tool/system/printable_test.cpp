// Text from outside on a terminal: names and link targets read from a file
// are shown one way everywhere (list, verify, extract's messages), readable
// UTF-8 kept, and every control byte (C0, DEL, C1 in UTF-8 or raw), every
// byte of a direction control and every byte of invalid UTF-8 escaped as
// \xNN.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include "zirven/system/formatting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zirven_test {
namespace {

struct ShownCase {
    const char* label;
    std::string text;
    std::string shown;
};

const ShownCase SHOWN_CASES[] = {
    {"plain", "bin/start", "bin/start"},
    {"backslash", "a\\b", "a\\x5cb"},
    {"escape_sequence", "\x1b[31mred", "\\x1b[31mred"},
    {"newline_and_tab", "a\nb\t", "a\\x0ab\\x09"},
    {"del", "a\x7f", "a\\x7f"},
    {"c1_csi_in_utf8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
    {"c1_first_in_utf8", "\xc2\x80", "\\xc2\\x80"},
    {"c1_raw", "\x9b" "2J", "\\x9b2J"},
    {"raw_high_bytes", "\x80\x9f\xff", "\\x80\\x9f\\xff"},
    {"no_break_space_after_c1", "\xc2\xa0", "\xc2\xa0"},
    {"latin", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past_the_last_code_point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut_sequence", "\xe6\x97x", "\\xe6\\x97x"},
    {"lead_byte_alone", "\xc3(", "\\xc3("},
    // Direction controls: U+202E would show "exe.txt" for the name below.
    {"right_to_left_override", "a\xe2\x80\xaetxt.exe", "a\\xe2\\x80\\xaetxt.exe"},
    {"left_to_right_embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
    {"pop_directional_formatting", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
    {"right_to_left_isolate", "\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
    {"pop_directional_isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
    {"right_to_left_mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
    {"arabic_letter_mark", "\xd8\x9c", "\\xd8\\x9c"},
    {"neighbours_of_the_controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"hebrew_letters", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
};

using zirven_test::PrintTo;

class Printable : public testing::TestWithParam<ShownCase> {};

TEST_P(Printable, KeepsReadableUtf8AndEscapesTheRest)
{
    EXPECT_EQ(zirven::printable(GetParam().text), GetParam().shown);
    EXPECT_EQ(zirven::in_quotes(GetParam().text), "'" + GetParam().shown + "'");
}

INSTANTIATE_TEST_SUITE_P(Texts, Printable, testing::ValuesIn(SHOWN_CASES), CaseLabel());

TEST(InQuotes, CutsLongTextBeforeACharacterRatherThanInsideIt)
{
    // "é" is two bytes: a cut after three bytes would split the second one.
    EXPECT_EQ(zirven::in_quotes("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "'\xc3\xa9...'");
    EXPECT_EQ(zirven::in_quotes("abcdef", 3), "'abc...'");
}

// The same names through the tool: as list shows an entry and a link
// target, as verify quotes a name it refuses, as extract quotes a name in
// its refusal.
class ShownByTheTool : public testing::TestWithParam<ShownCase> {
protected:
    ScratchDir scratch;
    fs::path tmp = scratch / "tmp";
    void SetUp() override { fs::create_directory(tmp); }
};

TEST_P(ShownByTheTool, InListVerifyAndExtract)
{
    const ShownCase& c = GetParam();
    const fs::path blob = scratch / "names.blob";
    write_file(blob, blob_of_stream(file_entry("run", 1, "") + file_entry(c.text, 0, "x") + link_entry("l", c.text) +
                                    STREAM_END));
    RunResult listed = run_zirven({"list", blob.string()}, tmp);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("file -            1  " + c.shown + "\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  l -> " + c.shown + "\n"), std::string::npos) << listed.out;

    const fs::path refused = scratch / "refused.blob";
    write_file(refused, blob_of_stream(file_entry("run", 1, "") + file_entry(c.text + "/../x", 0, "") + STREAM_END));
    RunResult verified = run_zirven({"verify", refused.string()}, tmp);
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, "zirven: error: " + refused.string() + ": entry name '" + c.shown +
                                "/../x' has a '..' component\n");

    const fs::path destination = scratch / "destination";
    fs::create_directory(destination);
    ASSERT_EQ(mkfifo((destination / c.text).c_str(), 0600), 0);
    RunResult extracted = run_zirven({"extract", blob.string(), destination.string()}, tmp);
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(extracted.err, "zirven: error: refusing entry '" + c.shown + "': it is a fifo already there, not a "
                                                                            "regular file\n");
}

// Names, which hold neither '/' nor NUL.
std::vector<ShownCase> names()
{
    std::vector<ShownCase> cases;
    for (const ShownCase& c : SHOWN_CASES)
        if (c.text.find('/') == std::string::npos)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, ShownByTheTool, testing::ValuesIn(names()), CaseLabel());

} // namespace
} // namespace zirven_test
