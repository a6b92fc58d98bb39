// The entry-stream writer and the order of an application's entries.
#include "support/tool_fixtures.hpp"

#include "zirven/archive/app_dir.hpp"
#include "zirven/archive/entry_stream.hpp"
#include "zirven/system/error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zirven_test {
namespace {

// Drives the entry-stream writer against an in-memory sink and compares the bytes it produced,
// then checks how an application directory becomes an ordered list of entries and how the main
// program's path is resolved inside it. Because the sink keeps what was written, a refused call
// can be shown to have added nothing. The directory tests build a scratch tree on disk and compare
// entry names in order, with the main program first.
TEST(EntryStreamWriter, WritesFilesLinksAndTerminatorByteForByte)
{
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    writer.add_file("run", true, bytes_of("#!"));
    writer.add_symlink("lib/link", "../run");
    writer.add_file("empty", false, {});
    writer.finish();

    // The explicit lengths keep the embedded NULs, which would otherwise end each literal early. A
    // file is name, NUL, flags, 8 size bytes and content; a link has flag 2 and a NUL-terminated
    // target in place of size and content. The single zero byte at the end is the terminator.
    const std::string expected = std::string("run\0\x01", 5) + std::string("\x02\0\0\0\0\0\0\0#!", 10) +
                                 std::string("lib/link\0\x02../run\0", 17) +
                                 std::string("empty\0\0", 7) + std::string(8, '\0') + std::string(1, '\0');
    EXPECT_EQ(sink.text, expected);
}

TEST(EntryStreamWriter, SizeIsEightBytesLittleEndian)
{
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    std::string content(0x0102, 'x');
    writer.add_file("f", false, bytes_of(content));
    // The name "f", its NUL and the flags byte take offsets 0 to 2, so the size starts at 3. A
    // size of 0x0102 (258) has two different non-zero bytes, which makes a swapped byte order
    // visible.
    EXPECT_EQ(sink.text.substr(3, 8), std::string("\x02\x01\0\0\0\0\0\0", 8));
}

TEST(EntryStreamWriter, NothingMayFollowTheTerminator)
{
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    writer.finish();
    EXPECT_THROW(writer.add_file("late", false, {}), zirven::Error);
    EXPECT_THROW(writer.add_symlink("late", "x"), zirven::Error);
    EXPECT_THROW(writer.finish(), zirven::Error);
    // Finishing an empty stream writes just the terminator, and the three refused calls, a second
    // finish among them, leave it at that one byte.
    EXPECT_EQ(sink.text, std::string(1, '\0'));
}

struct NameCase {
    const char* label;
    std::string name;
    bool accepted;
};

using zirven_test::PrintTo;

class EntryNames : public testing::TestWithParam<NameCase> {};

// A refused name must leave the sink empty for files and links alike: bytes written before the
// check would leave half an entry in the stream.
TEST_P(EntryNames, AreCheckedBeforeAnythingIsWritten)
{
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    if (GetParam().accepted) {
        EXPECT_NO_THROW(writer.add_file(GetParam().name, false, {}));
    } else {
        EXPECT_THROW(writer.add_file(GetParam().name, false, {}), zirven::Error);
        EXPECT_THROW(writer.add_symlink(GetParam().name, "t"), zirven::Error);
        EXPECT_EQ(sink.text, "");
    }
}

// The limit is 1023 bytes without the NUL. "..a/b.." passes because ".." is refused as a whole
// component, not as part of a name. The last case needs its length of 3, or the string would stop
// at the NUL and become the valid name "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryNames,
    testing::Values(NameCase{"longest", std::string(1023, 'n'), true},
                    NameCase{"nested", "a/b/c.so.1", true},
                    NameCase{"dots_inside_names", "..a/b..", true},
                    NameCase{"too_long", std::string(1024, 'n'), false},
                    NameCase{"empty", "", false},
                    NameCase{"absolute", "/etc/passwd", false},
                    NameCase{"parent", "a/../../b", false},
                    NameCase{"dot", "./a", false},
                    NameCase{"empty_component", "a//b", false},
                    NameCase{"trailing_slash", "a/", false},
                    NameCase{"nul_inside", std::string("a\0b", 3), false}),
    CaseLabel());

// Targets have the same 1023-byte limit as names, but unlike a name a target may be empty. The
// unchanged sink size shows that the entry's name is not written before its target is checked.
TEST(EntryStreamWriter, LinkTargetsUpTo1023Bytes)
{
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    EXPECT_NO_THROW(writer.add_symlink("ok", std::string(1023, 't')));
    EXPECT_NO_THROW(writer.add_symlink("empty", ""));
    std::size_t written = sink.text.size();
    EXPECT_THROW(writer.add_symlink("long", std::string(1024, 't')), zirven::Error);
    EXPECT_EQ(sink.text.size(), written);
}

struct ModeCase {
    mode_t mode;
    std::uint8_t flags;
};

// Prints the mode in octal, so that a failing case reads as 755 and not as 493.
void PrintTo(const ModeCase& mode_case, std::ostream* out)
{
    *out << std::oct << mode_case.mode;
}

class ExecutableFlag : public testing::TestWithParam<ModeCase> {};

TEST_P(ExecutableFlag, FollowsTheOwnerExecuteBitOnly)
{
    ScratchDir scratch;
    write_file(scratch / "f", "body", GetParam().mode);
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    writer.add_file_from_disk("f", scratch / "f");
    // The whole entry is compared, so the name, size and content read from disk are checked along
    // with the flag.
    EXPECT_EQ(sink.text, file_entry("f", GetParam().flags, "body"));
}

// 0655 and 0611 give execute permission to group or others but not to the owner, so their flag
// stays 0; 0500 has the owner's bit and gets 1.
INSTANTIATE_TEST_SUITE_P(Modes, ExecutableFlag,
                         testing::Values(ModeCase{0644, 0x00}, ModeCase{0755, 0x01}, ModeCase{0100 | 0400, 0x01},
                                         ModeCase{0655, 0x00}, ModeCase{0611, 0x00}));

// The link is refused although its target is a regular file. Nothing writes to the FIFO, so an
// ordinary blocking open for reading would hang here instead of failing.
TEST(EntryStreamWriter, RefusesToStreamThroughASymlinkOrAFifo)
{
    ScratchDir scratch;
    write_file(scratch / "real", "x");
    fs::create_symlink("real", scratch / "link");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    StringSink sink;
    zirven::EntryStreamWriter writer(sink);
    EXPECT_THROW(writer.add_file_from_disk("link", scratch / "link"), zirven::Error);
    EXPECT_THROW(writer.add_file_from_disk("fifo", scratch / "fifo"), zirven::Error);
}

std::vector<std::string> names_of(const std::vector<zirven::AppEntry>& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.name);
    return names;
}

TEST(AppEntries, MainFirstThenByteOrderOfWholePaths)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    // Whole-path order puts "a-b" before "a/b" ('-' < '/'), where a walk
    // that sorts each directory on its own would not; bytes >= 0x80 sort
    // last whatever the signedness of char.
    for (const char* name : {"main", "a/b", "a-b", "B", "\xc3\xa9", "a/c/d", "zz"})
        write_file(app / name, "x");
    // "zz" is the main program here and moves to the front; the file called "main" is an ordinary
    // entry and keeps its sorted place.
    auto entries = zirven::collect_app_entries(app, "zz");
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"zz", "B", "a-b", "a/b", "a/c/d", "main", "\xc3\xa9"}));
}

TEST(AppEntries, SymlinksAreEntriesNotFollowed)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    // One link leads to an existing directory outside the application, the other to nothing.
    // Following the first would pull in foreign files, and following the second would fail.
    fs::create_symlink(scratch.path(), app / "outside");
    fs::create_symlink("missing", app / "dangling");
    auto entries = zirven::collect_app_entries(app, SAMPLE_MAIN);
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"bin/start", "a.txt", "bin/tool", "dangling", "dirlink",
                                                           "link-to-a", "outside", "z/deep/file"}));
    EXPECT_EQ(entries[3].kind, zirven::AppEntry::Kind::symlink);
    EXPECT_EQ(entries[3].link_target, "missing");
    EXPECT_EQ(entries[6].link_target, scratch.path().string());
}

TEST(AppEntries, LeavesOutExcludedFiles)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    struct stat status {};
    ASSERT_EQ(lstat((app / "a.txt").c_str(), &status), 0);
    // Exclusion goes by device and inode, not by name. "link-to-a" stays in the list because a
    // link has an inode of its own.
    auto entries = zirven::collect_app_entries(app, SAMPLE_MAIN, {{status.st_dev, status.st_ino}});
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"bin/start", "bin/tool", "dirlink", "link-to-a", "z/deep/file"}));
}

struct MainCase {
    const char* label;
    std::string main;
    std::string expected;  // the entry name, or a piece of the error
    bool accepted;
};


class MainPath : public testing::TestWithParam<MainCase> {};

TEST_P(MainPath, IsARegularFileInsideTheApplication)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    if (GetParam().accepted) {
        EXPECT_EQ(zirven::resolve_main(app, GetParam().main), GetParam().expected);
        return;
    }
    // Caught by hand instead of with EXPECT_THROW, because the message has to name the right
    // reason as well.
    try {
        zirven::resolve_main(app, GetParam().main);
        ADD_FAILURE() << "accepted " << GetParam().main;
    } catch (const zirven::Error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
    }
}

// Accepted paths come back normalized, as "bin/start". "bin/../../app/a.txt" ends at a file of the
// application but is refused for leaving the directory on the way. A link is refused both as the
// last component and as a directory in between.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainPath,
    testing::Values(MainCase{"plain", "bin/start", "bin/start", true},
                    MainCase{"dotted", "./bin//start", "bin/start", true},
                    MainCase{"up_and_down", "z/../bin/start", "bin/start", true},
                    MainCase{"absolute", "/bin/sh", "absolute", false},
                    MainCase{"escaping", "bin/../../app/a.txt", "outside", false},
                    MainCase{"missing", "nope", "does not exist", false},
                    MainCase{"under_a_file", "a.txt/x", "does not exist", false},
                    MainCase{"directory", "bin", "is a directory", false},
                    MainCase{"itself", ".", "is a directory", false},
                    MainCase{"symlink", "link-to-a", "symbolic link", false},
                    MainCase{"through_symlink", "dirlink/start", "through symbolic link 'dirlink'", false}),
    CaseLabel());

} // namespace
} // namespace zirven_test
