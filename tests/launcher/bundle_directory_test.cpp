// The one expander of "{BUNDLE}": what its three users (start arguments,
// the packed environment, filled entries) all rely on, at the edges of a
// text that has no NUL of its own.
#include "bundle_directory.h"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zirven_test::CaseLabel;
using zirven_test::PrintTo;

struct ExpandCase {
    const char* label;
    std::string text;
    std::string expected; // with the directory "/d"
};

class ExpandBundleToken : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandBundleToken, ReplacesWholeTokensOnly)
{
    const ExpandCase& c = GetParam();
    std::string out;
    // The text's bytes are followed by more of a token, which must not be
    // read: the length bounds the text, not a NUL.
    const std::string buffer = c.text + "UNDLE}";
    EXPECT_TRUE(expand_bundle_token(buffer.data(), c.text.size(), "/d", 2, [&](const char* part, size_t count) {
        out.append(part, count);
        return true;
    }));
    EXPECT_EQ(out, c.expected);
}

const ExpandCase EXPAND_CASES[] = {
    {"empty", "", ""},
    {"shorter_than_the_token", "{B", "{B"},
    {"token_alone", "{BUNDLE}", "/d"},
    {"tokens_side_by_side", "{BUNDLE}{BUNDLE}", "/d/d"},
    {"token_at_both_ends", "{BUNDLE}:x:{BUNDLE}", "/d:x:/d"},
    {"token_cut_by_the_length", "a{B", "a{B"},
    {"brace_before_a_token", "{{BUNDLE}}", "{/d}"},
    {"other_case_is_no_token", "{bundle}", "{bundle}"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ExpandBundleToken, testing::ValuesIn(EXPAND_CASES), CaseLabel());

TEST(ExpandBundleToken, StopsAtTheFirstRefusal)
{
    int calls = 0;
    EXPECT_FALSE(expand_bundle_token("a{BUNDLE}b", 10, "/d", 2, [&](const char*, size_t) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

} // namespace
