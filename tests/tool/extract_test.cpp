// zirven extract: the same files, links, directories and modes as the
// launcher makes, and nothing outside the directory whatever the blob says.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace zirven_test {
namespace {

// Prints, sorted, every path below the directory of the script's parent with
// its type, mode and link target: run inside the launcher's extraction
// directory and on an extracted one alike.
const std::string SHOW_LAYOUT = "#!/bin/sh\n"
                                "cd \"${1:-$(dirname \"$0\")/..}\" && find . -mindepth 1 -printf '%p %y %m %l\\n' "
                                "| LC_ALL=C sort\n";

// Builds the tree that both sides of the layout test start from. The files carry five different
// modes, so a mode that is dropped or replaced by a default shows up in the listing, and a/b/c
// holds directories that exist only because a file lies below them.
void make_layout_app(const fs::path& app)
{
    write_file(app / "bin/show", SHOW_LAYOUT, 0755);
    write_file(app / "lib/libthing.so.1", std::string(5000, 'L'), 0644);
    write_file(app / "lib/private", "secret", 0600);
    write_file(app / "tool", "#!/bin/sh\n", 0700);
    write_file(app / "a/b/c/deep", "deep", 0640);
    fs::create_symlink("libthing.so.1", app / "lib/libthing.so");
    // An absolute target that does not exist: the link has to be recreated from its text alone,
    // since anything that follows it fails.
    fs::create_symlink("/nowhere/at/all", app / "dangling");
}

// The parameter is the umask as octal text, because it is spliced into a shell command line.
class ExtractLayout : public testing::TestWithParam<const char*> {};

// Packs one tree, lets the launcher unpack it and list itself, then extracts the same launcher
// with the tool under the same umask and lists that. The two listings have to be equal, so the
// launcher's behaviour is the reference and no mode is spelled out here.
TEST_P(ExtractLayout, MatchesWhatTheLauncherMakes)
{
    const std::string umask = GetParam();
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_layout_app(app);
    fs::path launcher = scratch / "launcher";
    RunResult packed = run_zirven({"pack", "-q", app.string(), "--main", "bin/show", "-o", launcher.string()},
                                  scratch.path());
    ASSERT_EQ(packed.status, 0) << packed.err;

    fs::path tmp = scratch / "tmp";
    fs::create_directory(tmp);
    // With sh -c the first argument after the script becomes $0, so exec replaces the shell with
    // the launcher, which inherits the umask. No argument is passed on, so bin/show falls back to
    // the parent of its own directory, the launcher's extraction directory.
    RunResult launched = run({"/bin/sh", "-c", "umask " + umask + " && exec \"$0\"", launcher.string()},
                             {{"TMPDIR", tmp.string()}});
    ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
    // Two empty listings would compare equal below, so the reference must hold something.
    ASSERT_NE(launched.out, "");

    // Neither out nor extracted exists yet; the tool has to create both.
    fs::path extracted = scratch / "out/extracted";
    RunResult extract = run({"/bin/sh", "-c", "umask " + umask + " && exec \"$0\" extract \"$1\" \"$2\"",
                             ZIRVEN_TOOL, launcher.string(), extracted.string()});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, "");
    // The argument overrides the script's default directory. find runs on '.', so the paths are
    // relative and the two roots do not show in the output.
    RunResult shown = run({"/bin/sh", (extracted / "bin/show").string(), extracted.string()});
    EXPECT_EQ(shown.out, launched.out);

    // The listing has names, types, modes and link targets but no contents, so the bytes are
    // compared separately.
    for (const char* file : {"lib/libthing.so.1", "lib/private", "tool", "a/b/c/deep", "bin/show"})
        EXPECT_EQ(read_file(extracted / file), read_file(app / file)) << file;
}

// 022 takes write from group and others, 077 takes all their rights and 002 only write from
// others: a file created with 0640 and not adjusted afterwards would end as 0640, 0600 and 0640.
INSTANTIATE_TEST_SUITE_P(Umasks, ExtractLayout, testing::Values("022", "077", "002"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string("umask_") + info.param; });

// One blob that extraction must refuse. The blob is made by a function because its names and links
// need the scratch paths, which exist only once the test runs.
struct Refusal {
    const char* label;
    // Makes the blob; outside is a directory beside the destination that
    // nothing may be written into; destination may be prepared too.
    std::function<std::string(const fs::path& outside, const fs::path& destination)> prepare;
    // Searched for as a part of the error line, so it holds just the words that tell this refusal
    // from others.
    std::string message;
};

// Puts a valid "main" entry first and the closing zero byte last, so the entries under test are
// the only reason to refuse. The byte is built with a count because appending the literal "\0"
// would append nothing.
std::string stream_of(const std::string& entries)
{
    return file_entry("main", 1, "run") + entries + std::string(1, '\0');
}

// The first three cases are refused for the name alone, the next two for a link that the same blob
// made earlier, and the last two for a link on disk before the tool starts. Each one would reach
// the outside directory or breaks the rules for names.
const Refusal REFUSALS[] = {
    {"absolute_name",
     [](const fs::path& outside, const fs::path&) {
         return blob_of_stream(stream_of(file_entry((outside / "abs").string(), 0, "x")));
     },
     "is absolute"},
    {"dot_dot_name",
     [](const fs::path&, const fs::path&) { return blob_of_stream(stream_of(file_entry("../outside/up", 0, "x"))); },
     "'..' component"},
    {"empty_component",
     [](const fs::path&, const fs::path&) { return blob_of_stream(stream_of(file_entry("a//b", 0, "x"))); },
     "empty component"},
    {"below_an_earlier_link",
     [](const fs::path& outside, const fs::path&) {
         return blob_of_stream(stream_of(link_entry("d", outside.string()) + file_entry("d/x", 0, "x")));
     },
     "symbolic link"},
    {"onto_an_earlier_link",
     [](const fs::path& outside, const fs::path&) {
         // The link's target does not exist: opening 'l' for writing through the link would create
         // outside/f.
         return blob_of_stream(stream_of(link_entry("l", (outside / "f").string()) + file_entry("l", 0, "x")));
     },
     "symbolic link"},
    {"below_a_link_already_there",
     [](const fs::path& outside, const fs::path& destination) {
         fs::create_directories(destination);
         fs::create_directory_symlink(outside, destination / "d");
         return blob_of_stream(stream_of(file_entry("d/x", 0, "x")));
     },
     "'d' is a symbolic link"},
    {"onto_a_link_already_there",
     [](const fs::path& outside, const fs::path& destination) {
         fs::create_directories(destination);
         // The content must be "keep", as the test expects that of each file it finds outside.
         write_file(outside / "victim", "keep");
         fs::create_symlink(outside / "victim", destination / "f");
         return blob_of_stream(stream_of(file_entry("f", 0, "overwritten")));
     },
     "symbolic link"},
};

// Test names, not bytes, in gtest's messages.
using zirven_test::PrintTo;

class ExtractRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(ExtractRefuses, NamesThatWouldLeaveTheDirectory)
{
    const Refusal& r = GetParam();
    ScratchDir scratch;
    fs::path outside = scratch / "outside";
    fs::create_directory(outside);
    write_file(outside / "marker", "keep");
    fs::path destination = scratch / "destination";
    fs::path blob = scratch / "case.blob";
    write_file(blob, r.prepare(outside, destination));
    // Taken after prepare, which may itself add a file such as victim; an earlier list would
    // differ without any fault of the tool.
    std::vector<std::string> before = list_dir(outside);

    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    EXPECT_EQ(result.status, 1);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(result.err.rfind("zirven: error: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_EQ(list_dir(outside), before);
    // An overwritten victim leaves the list of names unchanged; only its content gives it away.
    for (const std::string& name : before)
        EXPECT_EQ(read_file(outside / name), "keep") << name;
}

INSTANTIATE_TEST_SUITE_P(Blobs, ExtractRefuses, testing::ValuesIn(REFUSALS),
                         CaseLabel());

TEST(Extract, ReplacesEarlierEntriesAsTheLauncherDoes)
{
    // A later entry of the same name wins, a link replaces a file and a file
    // a (plain) earlier file; none of this goes through a link.
    ScratchDir scratch;
    fs::path blob = scratch / "case.blob";
    // In stream order, 'a' goes from "first" to "second", and 'b' from a plain file to a link to
    // 'a'.
    write_file(blob, blob_of_stream(stream_of(file_entry("a", 0, "first") + file_entry("a", 1, "second") +
                                              file_entry("b", 0, "file") + link_entry("b", "a"))));
    fs::path destination = scratch / "made/below/here";
    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(destination / "a"), "second");
    EXPECT_TRUE(fs::is_symlink(destination / "b"));
    EXPECT_EQ(fs::read_symlink(destination / "b"), "a");
    EXPECT_EQ(list_dir(destination), (std::vector<std::string>{"a", "b", "main"}));
}

TEST(Extract, WritesNothingFromADamagedBlob)
{
    ScratchDir scratch;
    std::string sound = blob_of_stream(sample_stream());
    std::string damaged = sound;
    // Flips one bit of the last byte before the 8-byte trailer: in a blob of 100 bytes the trailer
    // is 92 to 99 and byte 91 changes. The length stays right, so the checksum at the end of the
    // zstd frame has to find it.
    damaged.at(damaged.size() - 9) = static_cast<char>(damaged.at(damaged.size() - 9) ^ 1);
    fs::path blob = scratch / "damaged.blob";
    write_file(blob, damaged);
    fs::path destination = scratch / "destination";
    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("checksum"), std::string::npos) << result.err;
    EXPECT_EQ(list_dir(destination), std::vector<std::string>{});
}

} // namespace
} // namespace zirven_test
