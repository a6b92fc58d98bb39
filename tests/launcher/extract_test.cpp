// Entry extraction: a decoded entry stream becomes files and symbolic links
// below the extraction directory.
#include "state.h"
#include "extract.h"
#include "payload_reader.h"
#include "support/launcher_state.hpp"
#include "support/zstd_frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zirven/settings_rules.h>

namespace {

using testing::ExitedWithCode;
using zirven_test::exists_no_follow;
using zirven_test::file_mode;
using zirven_test::read_file;

// Builds a decoded entry stream.
class EntryStream {
public:
    // Like link() and raw(), appends to the stream and returns it, so that calls can be chained.
    // Entries are extracted in the order of the calls.
    EntryStream& file(const std::string& name, const std::string& content, unsigned char flags = 0)
    {
        return raw(zirven_test::file_entry(name, flags, content));
    }
    EntryStream& link(const std::string& name, const std::string& target, unsigned char flags = zirven::ENTRY_SYMLINK)
    {
        return raw(zirven_test::link_entry(name, target, flags));
    }
    EntryStream& raw(const std::string& bytes)
    {
        bytes_ += bytes;
        return *this;
    }
    // Adds the terminator. Leaving it out makes a truncated stream, and entries appended after it
    // are not extracted.
    EntryStream& end() { return raw(zirven_test::STREAM_END); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

std::string content_of_size(size_t size)
{
    std::string s(size, '\0');
    // The first term repeats every 256 bytes, so alone it would make all 32768-byte blocks equal.
    // The second shifts each block by one: byte 0 is 0, byte 32768 is 1. A block written twice or
    // out of order is thus noticed.
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + i / 32768);
    return s;
}

// A name of exactly length bytes: one-letter directories, then a file name.
std::string deep_name(size_t length)
{
    std::string name;
    // For 1023 the loop stops at 1022 bytes, all "d/", and the "f" completes it. For 1024 it also
    // stops at 1022, resize() adds one 'd', and the file is called "df". Short components keep the
    // name clear of the file system's limit on a single one.
    while (name.size() + 2 < length)
        name += "d/";
    name.resize(length - 1, 'd');
    return name + "f";
}

// Extracts into "E" below a scratch directory. E does not exist at the start, because the launcher
// insists on making it itself. A test builds an EntryStream, hands it to open(), and then pulls
// entries out one by one or with extract_all().
class Extraction : public testing::Test {
protected:
    void SetUp() override
    {
        start_over(dir_);
        // A fixed umask, so that the expected file modes do not depend on the caller's.
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask_);
        zirven_test::reset_launcher_state();
    }

    void open(const EntryStream& stream)
    {
        // Held in the fixture rather than in a local variable, since the reader is opened over
        // these bytes and entries are read after this function has returned.
        blob_ = zirven_test::blob_of_stream(stream.bytes(), false);
        open_payload_reader_over(reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size());
    }

    // A fresh launcher state that extracts into dir.
    static void start_over(const std::string& dir)
    {
        zirven_test::reset_launcher_state();
        strcpy(launcher_state.extraction_dir, dir.c_str());
    }

    // Extracts up to the terminator; returns the number of entries written.
    static int extract_all()
    {
        int entries = 0;
        while (extract_next_entry())
            ++entries;
        return entries;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    zirven_test::ScratchDir base_;
    // Must be declared after base_: members are initialised in the order of declaration, and this
    // one is made from base_.
    const std::string dir_ = base_ / "E";
    std::string blob_;
    mode_t old_umask_ = 0;
};

TEST_F(Extraction, FilesGetTheirExactContent)
{
    // Empty, one byte, and sizes just below, at and above multiples of 32768, where content is
    // likely to be cut into pieces; 131073 is four such blocks and one byte.
    const size_t sizes[] = {0, 1, 32767, 32768, 32769, 65536, 131073, 300000};
    EntryStream stream;
    stream.file("program", "#!/bin/sh\n", zirven::ENTRY_EXECUTABLE);
    for (size_t size : sizes)
        stream.file("lib/sub/f" + std::to_string(size), content_of_size(size));
    stream.file(deep_name(ENTRY_NAME_SIZE - 1), "longest name");
    open(stream.end());

    // The 2 stands for "program" and the entry with the longest name, which are not in the list of
    // sizes.
    EXPECT_EQ(extract_all(), 2 + static_cast<int>(std::size(sizes)));
    // The first entry of the stream becomes the program to run, whatever follows it.
    EXPECT_EQ(launcher_state.child_program_path, path("program"));
    EXPECT_EQ(read_file(path("program")), "#!/bin/sh\n");
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string name = path("lib/sub/f" + std::to_string(size));
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Compared as a plain condition, so that a mismatch does not print up to 300000 bytes.
        EXPECT_TRUE(read_file(name) == content_of_size(size));
        EXPECT_EQ(file_mode(name), 0644u);
    }
    EXPECT_EQ(read_file(path(deep_name(ENTRY_NAME_SIZE - 1))), "longest name");
    EXPECT_EQ(file_mode(dir_), 0700u);
    EXPECT_EQ(file_mode(path("lib/sub")), 0700u);
}

TEST_F(Extraction, ModesFollowTheExecutableFlagAndTheUmask)
{
    struct Case {
        mode_t mask;
        unsigned char flags;
        unsigned mode;
    };
    // Bit 0 alone marks an executable, so 0xfd and 0x05 count as one and 0xfc and 0x80 do not. Bit
    // 1 stays clear in every row, as it would make the entry a link. A plain file gets 0666
    // without the umask's bits: 027 gives 0640, 002 gives 0664.
    const Case cases[] = {
        {022, 0x01, 0745}, {027, 0x01, 0741}, {077, 0x01, 0700}, {002, 0x01, 0765},
        {022, 0x00, 0644}, {027, 0x00, 0640}, {077, 0x00, 0600}, {002, 0x00, 0664},
        // Bits 2 to 7 carry nothing.
        {022, 0xfd, 0745}, {027, 0x05, 0741}, {022, 0xfc, 0644}, {002, 0x80, 0664},
    };
    EntryStream stream;
    for (size_t i = 0; i < std::size(cases); ++i)
        stream.file("f" + std::to_string(i), "x", cases[i].flags);
    open(stream.end());
    // The umask in force when each entry is written decides its mode.
    for (size_t i = 0; i < std::size(cases); ++i) {
        umask(cases[i].mask);
        ASSERT_TRUE(extract_next_entry());
    }
    umask(022);
    EXPECT_FALSE(extract_next_entry());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("umask 0" + std::to_string(cases[i].mask) + " flags " + std::to_string(cases[i].flags));
        EXPECT_EQ(file_mode(path("f" + std::to_string(i))), cases[i].mode) << std::oct << file_mode(path("f" + std::to_string(i)));
    }
}

TEST_F(Extraction, SymbolicLinksHoldTheirTargetUnchanged)
{
    struct Case {
        std::string name;
        unsigned char flags;
        std::string target;
    };
    // Every row has bit 1 set, which makes it a link even where bit 0 is set too, as in 0x03 and
    // 0xff. The targets are stored and not looked at, so they may lead out of the directory or to
    // nothing. The last one has 1023 bytes, the longest allowed.
    const std::vector<Case> cases = {
        {"first-link", 0x03, "program.bin"}, // a link may be the program to run
        {"lib/up", 0x02, "../outside/none"},
        {"abs", 0xfe, "/no/such/file"},
        {"sub/dir/all-bits", 0xff, "x"},
        {"long", 0x02, std::string(ENTRY_NAME_SIZE - 1, 't')},
    };
    EntryStream stream;
    for (const Case& c : cases)
        stream.link(c.name, c.target, c.flags);
    open(stream.end());
    EXPECT_EQ(extract_all(), static_cast<int>(cases.size()));
    EXPECT_EQ(launcher_state.child_program_path, path("first-link"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> target(PATH_MAX + 1, '\0');
        // readlink() writes no terminating zero, so the text is cut by the length it returns.
        ssize_t n = readlink(path(c.name).c_str(), target.data(), PATH_MAX);
        ASSERT_GT(n, 0) << "not a symbolic link";
        EXPECT_EQ(std::string(target.data(), static_cast<size_t>(n)), c.target);
    }
}

TEST_F(Extraction, EntryReplacesWhatIsInItsPlace)
{
    // In a subdirectory: the extraction directory itself is always new.
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // Existing before the run, "sub" is accepted as the parent of all three entries, so the
    // launcher has no need to make E and does not trip over its existence.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    zirven_test::write_file(path("sub/f"), "an older and longer content");
    zirven_test::write_file(path("sub/l"), "a file where the link goes");
    ASSERT_EQ(symlink("elsewhere", path("sub/l2").c_str()), 0);
    // One entry for each case: a file over a longer file, a link over a file, and a link over
    // another link.
    open(EntryStream().file("sub/f", "new").link("sub/l", "t1").link("sub/l2", "t2").end());
    EXPECT_EQ(extract_all(), 3);
    // The older content was longer, so this also shows that no tail of it remains.
    EXPECT_EQ(read_file(path("sub/f")), "new");
    char target[16] = {};
    // Both targets are two bytes long. The zeroed buffer and the byte held back keep the text
    // terminated for the comparison.
    ASSERT_EQ(readlink(path("sub/l").c_str(), target, sizeof target - 1), 2);
    EXPECT_STREQ(target, "t1");
    ASSERT_EQ(readlink(path("sub/l2").c_str(), target, sizeof target - 1), 2);
    EXPECT_STREQ(target, "t2");
}

TEST_F(Extraction, TerminatorFirstCreatesNothing)
{
    open(EntryStream().end().file("never", "read"));
    EXPECT_FALSE(extract_next_entry());
    // The directory is made as the parent of the first entry, so a stream without entries leaves
    // the disk alone.
    EXPECT_FALSE(exists_no_follow(dir_));
    EXPECT_STREQ(launcher_state.child_program_path, "");
}

TEST_F(Extraction, OverlongOrTruncatedEntryIsBadData)
{
    // Streams with zero bytes inside are given with their length, as a plain literal would end at
    // the first zero. The size field has eight bytes, lowest first: the row of 9 bytes stops after
    // three of them, and the row of 14 announces 0x10 = 16 bytes of content but supplies the five
    // of "short".
    const struct {
        const char* label;
        EntryStream stream;
    } cases[] = {
        {"name over 1023 bytes", EntryStream().file(deep_name(ENTRY_NAME_SIZE), "x").end()},
        {"target over 1023 bytes", EntryStream().file("ok", "x").link("l", std::string(ENTRY_NAME_SIZE, 't')).end()},
        {"name over 1023 bytes without its end", EntryStream().raw(std::string(5000, 'n'))},
        {"stream ends in the name", EntryStream().raw("name-without-end")},
        {"stream ends before the flags", EntryStream().raw(std::string("name\0", 5))},
        {"stream ends in the size", EntryStream().raw(std::string("name\0\0\x10\0\0", 9))},
        {"stream ends in the content", EntryStream().raw(std::string("name\0\0\x10\0\0\0\0\0\0\0", 14) + "short")},
        {"stream ends in the target", EntryStream().raw(std::string("link\0\x02target", 12))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start_over(dir_);
        open(c.stream);
        // The loop matters for the overlong target: the entry "ok" before it is extracted
        // normally, and the run ends at the second one. This message is expected on standard
        // output, unlike the path errors, which go to standard error.
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                while (extract_next_entry()) {
                }
            },
            ExitedWithCode(2), testing::Eq("Error, couldn't decode attached data.\n"));
    }
}

TEST_F(Extraction, TargetPathOver4095BytesIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        size_t dir_length;
        size_t name_length;
        bool refused;
    };
    // The path is the directory, a slash and the name: 4093 + 1 + 1 = 4095 bytes still fits, while
    // 4093 + 1 + 2 and 4094 + 1 + 1 make 4096 and are refused.
    const Case cases[] = {
        {4093, 1, false}, // exactly 4095 bytes
        {4093, 2, true},
        {4094, 1, true},
        {4095, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dir_length) + " + " + std::to_string(c.name_length));
        // Too long for a path on disk: an accepted name fails at the open.
        std::string dir = "/zirven-no-such-dir/";
        dir.resize(c.dir_length, 'd');
        std::string name(c.name_length, 'n');
        start_over(dir);
        open(EntryStream().file(name, "").end());
        // Leaves the wording of the refusal open, but rules out the message of a failed open,
        // which would mean that the length check had let the path through.
        testing::Matcher<const std::string&> refusal = testing::Truly([](const std::string& err) {
            return err.find('\n') == err.size() - 1 && err.find("failed to open") == std::string::npos;
        });
        testing::Matcher<const std::string&> expected =
            c.refused ? refusal : testing::Eq("Error, failed to open '" + dir + "/" + name + "' for writing.\n");
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stderr();
                extract_next_entry();
            },
            ExitedWithCode(2), expected);
    }
}

// A filled entry gets the directory in place of every "{BUNDLE}", spelt as
// its format says, however the decoder's windows cut it; other entries keep
// the token as it stands, and a filled entry over its bound is damaged data.
TEST_F(Extraction, FilledEntriesNameTheDirectory)
{
    // Bytes that would end the quoted string, start an entity or end an XML
    // comment if they were written as they stand.
    const std::string dir = base_ / "R&D \"<x>-";
    zirven::LauncherSettings settings;
    // The letter before the colon chooses the spelling, q for a quoted string and x for XML; the
    // rest is the entry's name. "plain" is left out on purpose, to show that its token survives.
    settings.filled_entries = {"q:lib/loaders.cache", "q:big", "x:fonts.conf"};
    start_over(dir);
    zirven_test::use_settings(settings);
    EntryStream stream;
    stream.file("program", "", zirven::ENTRY_EXECUTABLE)
        .file("lib/loaders.cache", "\"{BUNDLE}/usr/lib/a.so\" {BUNDLE}{BUNDLE} {BUNDLE\n")
        .file("fonts.conf", "<!-- {BUNDLE} --><dir>{BUNDLE}/usr/share/fonts</dir>")
        .file("plain", "{BUNDLE}/kept");
    // A file that pads the stream so that the token of "big" starts three
    // bytes before the end of the decoder's first output window.
    const size_t headers = zirven_test::file_entry("pad", 0, "").size() + zirven_test::file_entry("big", 0, "").size();
    // Subtracts all that comes before the token, including the 5 bytes of "12345", so that it
    // starts at OUTPUT_WINDOW_SIZE - 3. The first window then ends with "{BU" and the next begins
    // with "NDLE}".
    stream.file("pad", std::string(OUTPUT_WINDOW_SIZE - 3 - 5 - stream.bytes().size() - headers, 'p'));
    stream.file("big", "12345{BUNDLE}/b\n");
    open(stream.end());
    EXPECT_EQ(extract_all(), 6);
    // The scratch directory's own name as each format spells it.
    auto spelt = [&](char format) {
        const std::string base = base_.path().string();
        // Room for the worst case, in which every byte grows to the longest escape; the returned
        // length then trims it.
        std::string out(base.size() * zirven::FILL_ESCAPE_MAX, '\0');
        out.resize(zirven::escape_directory(format, base.data(), base.size(), out.data()));
        return out;
    };
    // The scratch directory's name differs from run to run and is spelt by the launcher's own
    // function, while the chosen tail is written out by hand. Each escape is the character's code
    // as three octal digits: '&' is 38, so \046.
    const std::string quoted = spelt(zirven::FILL_QUOTED) + "/R\\046D\\040\\042\\074x\\076-";
    // Here the code is decimal, so '&' becomes &#38;. The hyphen is escaped as well, unlike in the
    // quoted form, because the token also stands inside a comment, where two hyphens in a row are
    // not allowed.
    const std::string xml = spelt(zirven::FILL_XML) + "/R&#38;D&#32;&#34;&#60;x&#62;&#45;";
    // Two tokens side by side are both replaced, and the one without its closing brace stays as
    // text.
    EXPECT_EQ(read_file(dir + "/lib/loaders.cache"), "\"" + quoted + "/usr/lib/a.so\" " + quoted + quoted + " {BUNDLE\n");
    EXPECT_EQ(read_file(dir + "/fonts.conf"), "<!-- " + xml + " --><dir>" + xml + "/usr/share/fonts</dir>");
    EXPECT_EQ(read_file(dir + "/plain"), "{BUNDLE}/kept");
    EXPECT_EQ(read_file(dir + "/big"), "12345" + quoted + "/b\n");

    // Another directory, because the first now exists and would end the run before the size is
    // looked at.
    start_over(base_ / "F");
    zirven_test::use_settings(settings);
    // One byte over the bound. The content holds no token, so it is the size of the entry itself
    // that is refused.
    open(EntryStream().file("big", std::string(zirven::FILLED_FILE_MAX + 1, 'y')).end());
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stdout();
            extract_all();
        },
        ExitedWithCode(2), "^Error, couldn't decode attached data.\n$");
}

} // namespace
