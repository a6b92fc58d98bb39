// Names with "." components and repeated slashes, which the launcher hands
// to the kernel as they are: verify must judge them as the kernel resolves
// them, refuse every blob that would write through a link that an earlier
// entry made, and extract must give the same verdict. Names that cross no
// link still pass, and the launcher lays them out as extract does.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace zirven_test {
namespace {

// The first entry: lists, sorted, everything below the directory it is in
// (or below its argument) with its type, mode and link target.
const std::string SHOW_LAYOUT = "#!/bin/sh\n"
                                "cd \"${1:-$(dirname \"$0\")}\" && find . -mindepth 1 -printf '%p %y %m %l\\n' "
                                "| LC_ALL=C sort\n";

std::string blob_of(const std::string& entries)
{
    return blob_of_stream(file_entry("run", 1, SHOW_LAYOUT) + entries + STREAM_END);
}

struct NameCase {
    const char* label;
    // The entries after the first; outside is a directory that nothing may
    // be written into, holding notes.txt.
    std::function<std::string(const fs::path& outside)> entries;
    std::string problem;  // a piece of verify's message; empty: passes
};

const NameCase REFUSED_NAMES[] = {
    // Through a link, "." components or not.
    {"dot_prefix_below_a_link",
     [](const fs::path& outside) { return link_entry("d", outside.string()) + file_entry("./d/pwned", 0, "x"); },
     "lies below 'd', a symbolic link made by an earlier entry"},
    {"dot_prefix_onto_a_link",
     [](const fs::path& outside) {
         return link_entry("f", (outside / "notes.txt").string()) + file_entry("./f", 0, "x");
     },
     "would be written through 'f', a symbolic link made by an earlier entry"},
    {"dot_inside_below_a_link",
     [](const fs::path& outside) {
         return file_entry("a/keep", 0, "k") + link_entry("a/l", outside.string()) + file_entry("a/./l/x", 0, "x");
     },
     "lies below 'a/l', a symbolic link made by an earlier entry"},
    {"dot_prefix_on_the_link_itself",
     [](const fs::path& outside) { return link_entry("./d", outside.string()) + file_entry("d/x", 0, "x"); },
     "lies below 'd', a symbolic link made by an earlier entry"},
    {"dots_on_both",
     [](const fs::path& outside) { return link_entry("./a/./l", outside.string()) + file_entry("a/l/./x", 0, "x"); },
     "lies below 'a/l', a symbolic link made by an earlier entry"},
    {"link_below_a_link",
     [](const fs::path& outside) {
         return link_entry("d", outside.string()) + link_entry("./d/l", (outside / "notes.txt").string());
     },
     "lies below 'd', a symbolic link made by an earlier entry"},
    {"dot_onto_a_link_named_with_a_dot",
     [](const fs::path& outside) {
         return link_entry("./a/l", (outside / "notes.txt").string()) + file_entry("a/l", 0, "x");
     },
     "would be written through 'a/l', a symbolic link made by an earlier entry"},
    {"trailing_dot_through_a_link",
     [](const fs::path& outside) { return link_entry("d", outside.string()) + file_entry("d/.", 0, "x"); },
     "ends in a '.' component"},
    // Repeated slashes: an empty component, refused wherever it is.
    {"double_slash_below_a_link",
     [](const fs::path& outside) { return link_entry("d", outside.string()) + file_entry("d//x", 0, "x"); },
     "has an empty component"},
    {"double_slash_in_the_link",
     [](const fs::path& outside) { return link_entry("a//l", outside.string()) + file_entry("a/l/x", 0, "x"); },
     "has an empty component"},
    {"trailing_slash", [](const fs::path&) { return file_entry("a/", 0, "x"); }, "has an empty component"},
    // Names that resolve to the extraction directory itself.
    {"link_named_dot",
     [](const fs::path& outside) { return link_entry(".", outside.string()) + file_entry("x", 0, "x"); },
     "ends in a '.' component"},
    {"file_named_dot_dot_slash_dot", [](const fs::path&) { return file_entry("./.", 0, "x"); },
     "ends in a '.' component"},
    {"dot_then_dot_dot", [](const fs::path&) { return file_entry("./../x", 0, "x"); }, "has a '..' component"},
};

// "." components that cross no link.
const NameCase PASSED_NAMES[] = {
    {"dots_crossing_no_link",
     [](const fs::path&) {
         return file_entry("./a/./b", 0, "b") + file_entry("./c", 1, "c") + link_entry("a/./l", "b") +
                file_entry("x/./y/./z", 0, "z");
     },
     ""},
    {"link_replaced_by_a_dotted_link",
     [](const fs::path& outside) { return link_entry("l", outside.string()) + link_entry("./l", "run"); }, ""},
    {"sibling_that_starts_like_a_link",
     [](const fs::path& outside) { return link_entry("d", outside.string()) + file_entry("./dx/file", 0, "x"); },
     ""},
};

using zirven_test::PrintTo;

class DotNames : public testing::TestWithParam<NameCase> {
protected:
    void SetUp() override
    {
        fs::create_directories(outside);
        write_file(outside / "notes.txt", "keep");
        fs::create_directory(tmp);
        write_file(blob, blob_of(GetParam().entries(outside)));
    }

    void expect_outside_untouched() const
    {
        EXPECT_EQ(list_dir(outside), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(read_file(outside / "notes.txt"), "keep");
    }

    ScratchDir scratch;
    fs::path outside = scratch / "outside";
    fs::path tmp = scratch / "tmp";
    fs::path blob = scratch / "case.blob";
    fs::path destination = scratch / "destination";
};

TEST_P(DotNames, VerifyAndExtractGiveTheSameVerdict)
{
    RunResult verified = run_zirven({"verify", blob.string()}, tmp);
    RunResult extracted = run_zirven({"extract", blob.string(), destination.string()}, tmp);
    if (GetParam().problem.empty()) {
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        expect_outside_untouched();
        return;
    }
    EXPECT_EQ(verified.status, 1);
    const std::string prefix = "zirven: error: " + blob.string() + ": ";
    ASSERT_EQ(verified.err.rfind(prefix, 0), 0u) << verified.err;
    EXPECT_NE(verified.err.find(GetParam().problem), std::string::npos) << verified.err;
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(extracted.err, "zirven: error: " + verified.err.substr(prefix.size()));
    EXPECT_EQ(list_dir(destination), std::vector<std::string>{});
    expect_outside_untouched();
}

class PassedDotNames : public DotNames {};

TEST_P(PassedDotNames, AreLaidOutByTheLauncherAsByExtract)
{
    const fs::path launcher = scratch / "launcher";
    RunResult linked = run_zirven({"link", blob.string(), "-o", launcher.string()}, tmp);
    ASSERT_EQ(linked.status, 0) << linked.err;
    RunResult launched = run({launcher.string()}, {{"TMPDIR", tmp.string()}});
    ASSERT_EQ(launched.status, 0) << launched.err;
    ASSERT_NE(launched.out, "");

    RunResult extracted = run_zirven({"extract", blob.string(), destination.string()}, tmp);
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    RunResult shown = run({"/bin/sh", (destination / "run").string(), destination.string()});
    EXPECT_EQ(shown.out, launched.out);
    expect_outside_untouched();
}

// A blob of a few hundred kilobytes whose names decode to megabytes: many
// links with long names of many components. Only the last entry decides.
TEST(ManyLongLinkNames, OnlyTheEntryBelowALinkIsRefused)
{
    std::string deep;
    for (int i = 0; i < 400; ++i)
        deep += "d/";
    std::string links;
    for (int i = 0; i < 5000; ++i)
        links += link_entry("t/" + deep + std::to_string(i), "/nowhere");
    struct Row {
        const char* last;  // the last entry's name below "t/<deep>"
        std::string problem;  // empty: passes
    };
    ScratchDir scratch;
    for (const Row& row : {Row{"x4999", ""}, Row{"4999x/y", ""}, Row{"./4217/y", "lies below 't/d/d/d/"},
                           Row{"4217", "would be written through 't/d/d/d/"}}) {
        const fs::path blob = scratch / "links.blob";
        write_file(blob, blob_of(links + file_entry("./t/" + deep + row.last, 0, "x")));
        RunResult verified = run_zirven({"verify", blob.string()}, scratch.path());
        if (row.problem.empty()) {
            EXPECT_EQ(verified.status, 0) << row.last << ": " << verified.err;
            continue;
        }
        EXPECT_EQ(verified.status, 1) << row.last;
        EXPECT_NE(verified.err.find(row.problem), std::string::npos) << verified.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, DotNames, testing::ValuesIn(REFUSED_NAMES), CaseLabel());
INSTANTIATE_TEST_SUITE_P(Passed, DotNames, testing::ValuesIn(PASSED_NAMES), CaseLabel());
INSTANTIATE_TEST_SUITE_P(Passed, PassedDotNames, testing::ValuesIn(PASSED_NAMES), CaseLabel());

} // namespace
} // namespace zirven_test
