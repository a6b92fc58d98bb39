// zirven extract: the same files, links, directories and modes as the
// launcher makes, and nothing outside the directory whatever the blob says.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zirven_test {
namespace {

// Prints, sorted, every path below the directory of the script's parent with
// its type, mode and link target: run inside the launcher's extraction
// directory and on an extracted one alike.
const std::string SHOW_LAYOUT = "#!/bin/sh\n"
                                "cd \"${1:-$(dirname \"$0\")/..}\" && find . -mindepth 1 -printf '%p %y %m %l\\n' "
                                "| LC_ALL=C sort\n";

// Builds an application whose parts differ in what extraction could get wrong: modes from 0600 to
// 0755, a file several directories down, a relative link and an absolute link to nothing.
void make_layout_app(const fs::path& app)
{
    // Also the pack's main program. Launched, it gets no argument and lists the parent of its own
    // directory, which is the launcher's extraction directory; given a directory as its first
    // argument, it lists that one instead.
    write_file(app / "bin/show", SHOW_LAYOUT, 0755);
    write_file(app / "lib/libthing.so.1", std::string(5000, 'L'), 0644);
    write_file(app / "lib/private", "secret", 0600);
    write_file(app / "tool", "#!/bin/sh\n", 0700);
    write_file(app / "a/b/c/deep", "deep", 0640);
    // Has to follow the files under lib: create_symlink makes no parent directories. Neither
    // link's target is checked when the link is made, so the dangling one is fine.
    fs::create_symlink("libthing.so.1", app / "lib/libthing.so");
    fs::create_symlink("/nowhere/at/all", app / "dangling");
}

// The parameter is a umask in octal text, pasted as it is into the shell commands of the test.
class ExtractLayout : public testing::TestWithParam<const char*> {};

// Packs one application, has the launcher unpack it and print its own layout, then has extract
// unpack the same file and prints that layout with the same script. Equal text means equal names,
// types, modes and link targets under that umask.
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
    // The umask is set in a shell that then execs the launcher, since a umask survives exec and
    // the test process keeps its own. The word after the command string becomes $0, so the path
    // needs no quoting.
    RunResult launched = run({"/bin/sh", "-c", "umask " + umask + " && exec \"$0\"", launcher.string()},
                             {{"TMPDIR", tmp.string()}});
    ASSERT_EQ(launched.status, 0) << launched.out << launched.err;
    // Two empty listings would compare equal and prove nothing, so the launcher's must hold
    // something.
    ASSERT_NE(launched.out, "");

    // Neither out nor extracted exists yet, so extract has to make both. The listing starts one
    // level below extracted, which leaves the modes of these two out of the comparison.
    fs::path extracted = scratch / "out/extracted";
    RunResult extract = run({"/bin/sh", "-c", "umask " + umask + " && exec \"$0\" extract \"$1\" \"$2\"",
                             ZIRVEN_TOOL, launcher.string(), extracted.string()});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.err, "");
    // Run through /bin/sh with the directory as an argument, so the listing does not rest on where
    // the script finds itself.
    RunResult shown = run({"/bin/sh", (extracted / "bin/show").string(), extracted.string()});
    EXPECT_EQ(shown.out, launched.out);

    // The listing shows no contents, so the files are compared with the application's own here,
    // byte for byte.
    for (const char* file : {"lib/libthing.so.1", "lib/private", "tool", "a/b/c/deep", "bin/show"})
        EXPECT_EQ(read_file(extracted / file), read_file(app / file)) << file;
}

// Each value becomes a readable suffix such as umask_022; gtest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Umasks, ExtractLayout, testing::Values("022", "077", "002"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string("umask_") + info.param; });

struct Refusal {
    const char* label;
    // Makes the blob; outside is a directory beside the destination that
    // nothing may be written into; destination may be prepared too.
    std::function<std::string(const fs::path& outside, const fs::path& destination)> prepare;
    // A piece of the expected error line. It ties the case to its own reason, so that a refusal
    // for some other cause does not pass.
    std::string message;
};

// Puts the given entries between a plain first entry and the zero byte that ends the stream, so
// the added entries are what a refusal is about. The byte is built by count because a "\0" literal
// would convert to an empty string.
std::string stream_of(const std::string& entries)
{
    return file_entry("main", 1, "run") + entries + std::string(1, '\0');
}

// The first five cases need only a crafted stream; the last two have a harmless stream and a link
// planted in the destination. The lambdas run inside the test, once its scratch directories exist.
const Refusal REFUSALS[] = {
    {"absolute_name",
     [](const fs::path& outside, const fs::path&) {
         // The name points into outside, so an extract that accepted it would leave a file the
         // test sees.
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
         // If the link were followed, d/x would arrive as outside/x.
         return blob_of_stream(stream_of(link_entry("d", outside.string()) + file_entry("d/x", 0, "x")));
     },
     "symbolic link"},
    {"onto_an_earlier_link",
     [](const fs::path& outside, const fs::path&) {
         // The link's target does not exist: a plain open for writing would follow the link and
         // create outside/f.
         return blob_of_stream(stream_of(link_entry("l", (outside / "f").string()) + file_entry("l", 0, "x")));
     },
     "symbolic link"},
    {"below_a_link_already_there",
     [](const fs::path& outside, const fs::path& destination) {
         // The destination must exist before a link can be planted in it. The blob holds no link
         // here, so looking at the entries alone would not find this.
         fs::create_directories(destination);
         fs::create_directory_symlink(outside, destination / "d");
         return blob_of_stream(stream_of(file_entry("d/x", 0, "x")));
     },
     "'d' is a symbolic link"},
    {"onto_a_link_already_there",
     [](const fs::path& outside, const fs::path& destination) {
         fs::create_directories(destination);
         // The content has to be "keep", because the test expects that of each file it finds in
         // outside.
         write_file(outside / "victim", "keep");
         fs::create_symlink(outside / "victim", destination / "f");
         return blob_of_stream(stream_of(file_entry("f", 0, "overwritten")));
     },
     "symbolic link"},
};

// Test names, not bytes, in gtest's messages.
using zirven_test::PrintTo;

class ExtractRefuses : public testing::TestWithParam<Refusal> {};

// Runs extract on one case and expects a single error line, status 1 and an outside directory with
// the same names and contents as before.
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
    // Listed after prepare has run, so that a file the case itself put there, such as victim,
    // counts as present before.
    std::vector<std::string> before = list_dir(outside);

    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("zirven: error: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    // The names show a file added or removed; the loop below shows one overwritten in place.
    EXPECT_EQ(list_dir(outside), before);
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
    // With main in front these are six entries...
    write_file(blob, blob_of_stream(stream_of(file_entry("a", 0, "first") + file_entry("a", 1, "second") +
                                              file_entry("b", 0, "file") + link_entry("b", "a"))));
    // None of the three directories exists, so extract makes the whole path.
    fs::path destination = scratch / "made/below/here";
    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(destination / "a"), "second");
    EXPECT_TRUE(fs::is_symlink(destination / "b"));
    EXPECT_EQ(fs::read_symlink(destination / "b"), "a");
    // Five entries leave three names; a name left over from replacing a file would show up here.
    EXPECT_EQ(list_dir(destination), (std::vector<std::string>{"a", "b", "main"}));
}

// Changes one bit of a good blob and expects extract to stop at the checksum, with no file in the
// destination.
TEST(Extract, WritesNothingFromADamagedBlob)
{
    ScratchDir scratch;
    std::string sound = blob_of_stream(sample_stream());
    std::string damaged = sound;
    // Flips the lowest bit of the ninth byte from the end. The size stays the same, so only the
    // content can give the damage away.
    damaged.at(damaged.size() - 9) = static_cast<char>(damaged.at(damaged.size() - 9) ^ 1);
    fs::path blob = scratch / "damaged.blob";
    write_file(blob, damaged);
    fs::path destination = scratch / "destination";
    RunResult result = run_zirven({"extract", blob.string(), destination.string()}, scratch.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("checksum"), std::string::npos) << result.err;
    EXPECT_EQ(list_dir(destination), std::vector<std::string>{});
}

// What extract finds in place before it writes: a directory or an entry that
// another user could have planted, or changes afterwards.
struct Place {
    fs::path destination;  // DIR, not made yet
    fs::path outside;      // holds notes.txt, "keep", which nothing may change
    TestUser other;        // another local user
};

// One row of the table: prepare sets the scene, message decides between refusal and success, and
// check looks at what is particular to the case.
struct PlantedCase {
    const char* label;
    // Prepares the place; returns DIR as extract is given it.
    std::function<std::string(const Place&)> prepare;
    std::string message;  // a piece of the one line; empty: extract succeeds
    // Does nothing unless a row gives its own, so most rows can end at the message. It runs after
    // refusals too.
    std::function<void(const Place&)> check = [](const Place&) {};
};

// Gives the path itself to the other user. lchown does not follow links, which matters where the
// path is a link into outside: chown would hand over its target. Giving files away takes
// privilege.
void own_by(const fs::path& path, const TestUser& user)
{
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

// The mode is set by chmod because the umask would take bits from a directory as it is created,
// and cases such as 0777 and 01777 need theirs exact.
void make_directory(const fs::path& path, mode_t mode)
{
    fs::create_directory(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The blob of every case: its first entry, and a file one directory down.
const std::string PLANTED_BLOB_STREAM = file_entry("run", 1, "new") + file_entry("sub/x", 0, "x") + STREAM_END;

// The cases go from DIR itself, through the directories above it, to what lies under the names of
// the blob's two entries, run and sub/x.
const PlantedCase PLANTED_CASES[] = {
    {"directory_of_another_user_open_to_all",
     [](const Place& p) {
         // Open to all, so extract could write here; the owner is the only ground for refusal.
         make_directory(p.destination, 0777);
         own_by(p.destination, p.other);
         return p.destination.string();
     },
     "belongs to another user"},
    {"directory_is_a_link",
     [](const Place& p) {
         fs::create_directory_symlink(p.outside, p.destination);
         return p.destination.string();
     },
     "is a symbolic link"},
    {"directory_is_a_link_named_with_a_slash",
     [](const Place& p) {
         fs::create_directory_symlink(p.outside, p.destination);
         // A trailing slash makes path lookup follow the link, even in lstat, so a check of the
         // name exactly as given would see a directory.
         return p.destination.string() + "/";
     },
     "is a symbolic link"},
    {"group_writable_directory_of_the_user",
     [](const Place& p) {
         make_directory(p.destination, 0770);
         return p.destination.string();
     },
     "is writable by other users (mode 0770)"},
    // Above DIR, from "/" down: /tmp/theirs/link-to-your-home/bin.
    {"link_above_the_directory_in_a_directory_of_another_user",
     [](const Place& p) {
         // The path is checked from the top, so the message names destination, the first directory
         // of the other user, and not the link sub below it.
         make_directory(p.destination, 0777);
         own_by(p.destination, p.other);
         fs::create_directory_symlink(p.outside, p.destination / "sub");
         own_by(p.destination / "sub", p.other);
         return (p.destination / "sub/bin").string();
     },
     "/destination' belongs to another user (uid ",
     [](const Place& p) { EXPECT_FALSE(exists_no_follow(p.destination / "sub/bin")); }},
    {"link_above_the_directory_in_a_sticky_directory",
     [](const Place& p) {
         // The directory is the user's own and sticky, so the refusal falls on the link sub in it,
         // one step further down than in the case before.
         make_directory(p.destination, 01777);
         fs::create_directory_symlink(p.outside, p.destination / "sub");
         own_by(p.destination / "sub", p.other);
         return (p.destination / "sub/bin").string();
     },
     "/destination/sub' is a symbolic link"},
    {"link_above_the_directory_named_with_dot_dot",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         fs::create_directory_symlink(p.outside, p.destination / "sub");
         // The link belongs to the user this time and the path takes a detour through "..", yet
         // sub is still on the way and is refused.
         return (p.destination / "sub/bin/../bin").string();
     },
     "/destination/sub' is a symbolic link"},
    {"missing_directories_above_it_are_made_private",
     [](const Place& p) {
         // Not writable by others, so it is accepted as a parent. The two directories made below
         // it get 0700, not its 0755.
         make_directory(p.destination, 0755);
         return (p.destination / "made/here").string();
     },
     "",
     [](const Place& p) {
         EXPECT_EQ(file_mode(p.destination / "made"), 0700u);
         EXPECT_EQ(file_mode(p.destination / "made/here"), 0700u);
         EXPECT_EQ(read_file(p.destination / "made/here/run"), "new");
     }},
    {"directory_on_the_way_of_another_user",
     [](const Place& p) {
         // DIR passes, and run has a free name; the second entry, sub/x, meets the other user's
         // directory.
         make_directory(p.destination, 0700);
         make_directory(p.destination / "sub", 0755);
         own_by(p.destination / "sub", p.other);
         return p.destination.string();
     },
     "refusing entry 'sub/x': 'sub' is a directory that cannot be trusted: it belongs to another user"},
    {"file_of_another_user_under_an_entry_name",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         // Mode 0666 lets anyone write to the file, so a plain open would succeed; only its owner
         // speaks against it.
         write_file(p.destination / "run", "theirs", 0666);
         own_by(p.destination / "run", p.other);
         return p.destination.string();
     },
     "refusing entry 'run': it is a regular file of another user",
     [](const Place& p) { EXPECT_EQ(read_file(p.destination / "run"), "theirs"); }},
    {"fifo_under_an_entry_name",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         // Opening a FIFO for writing waits for a reader, and none comes here; this is the case
         // the deadline in the test is for.
         EXPECT_EQ(mkfifo((p.destination / "run").c_str(), 0600), 0);
         return p.destination.string();
     },
     "refusing entry 'run': it is a fifo already there, not a regular file"},
    {"fifo_where_a_directory_goes",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         EXPECT_EQ(mkfifo((p.destination / "sub").c_str(), 0600), 0);
         return p.destination.string();
     },
     "refusing entry 'sub/x': 'sub' is not a directory"},
    {"device_under_an_entry_name",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         EXPECT_EQ(mknod((p.destination / "run").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         return p.destination.string();
     },
     "refusing entry 'run': it is a character device already there, not a regular file"},
    {"hard_link_under_an_entry_name",
     [](const Place& p) {
         make_directory(p.destination, 0700);
         // The name run and outside/notes.txt are now one file. Writing in place would change
         // both, so extract has to put a new file under the name: the link count then falls from 2
         // to 1 and notes.txt still reads "keep".
         fs::create_hard_link(p.outside / "notes.txt", p.destination / "run");
         return p.destination.string();
     },
     "",
     [](const Place& p) {
         EXPECT_EQ(read_file(p.destination / "run"), "new");
         EXPECT_EQ(fs::hard_link_count(p.outside / "notes.txt"), 1u);
     }},
    {"file_of_the_user_under_an_entry_name",
     [](const Place& p) {
         make_directory(p.destination, 0755);
         // An older file of the user's own is no obstacle: it is replaced, and the directory sub
         // is used as it stands.
         write_file(p.destination / "sub/x", "old", 0600);
         return p.destination.string();
     },
     "",
     [](const Place& p) {
         EXPECT_EQ(read_file(p.destination / "sub/x"), "x");
         EXPECT_EQ(read_file(p.destination / "run"), "new");
     }},
};

class ExtractFindsInPlace : public testing::TestWithParam<PlantedCase> {};

// Prepares one case, runs extract on the common blob and checks the outcome, then that outside is
// untouched, then the case's own check.
TEST_P(ExtractFindsInPlace, OnlyWhatTheUserAloneCouldHavePutThere)
{
    const PlantedCase& c = GetParam();
    std::string why;
    const std::optional<TestUser> other = test_user("zirven-other", why);
    // Without a second user the cases of foreign ownership cannot be set up, so the test is
    // skipped with the reason given.
    if (!other)
        GTEST_SKIP() << why;
    ScratchDir scratch;
    const Place place{scratch / "destination", scratch / "outside", *other};
    fs::create_directory(place.outside);
    // Must be there before prepare runs, because one case makes a hard link to it.
    write_file(place.outside / "notes.txt", "keep");
    const fs::path blob = scratch / "case.blob";
    write_file(blob, blob_of_stream(PLANTED_BLOB_STREAM));
    const std::string directory = c.prepare(place);

    // A FIFO must not block it: a deadline, not a hang.
    RunResult result = run(command({ZIRVEN_TOOL, "extract", blob.string(), directory}), 20s);
    // Comes before the status, which says nothing useful about a run that was cut off.
    ASSERT_FALSE(result.timed_out) << "extract still running after 20 s";
    if (c.message.empty()) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("zirven: error: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Holds for successes and refusals alike: no new name beside notes.txt, and its content
    // unchanged.
    EXPECT_EQ(list_dir(place.outside), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(read_file(place.outside / "notes.txt"), "keep");
    c.check(place);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractFindsInPlace, testing::ValuesIn(PLANTED_CASES), CaseLabel());

TEST(Extract, KeepsTheModeOfAFileThatAnEarlierEntryMade)
{
    // The launcher opens a file that exists without replacing it, so a
    // later entry of the same name keeps the earlier one's mode; extract,
    // which makes every file anew, carries that mode over.
    ScratchDir scratch;
    fs::path blob = scratch / "case.blob";
    // The first entry is executable and the second is not, so the mode left at the end tells which
    // of them set it, while the content comes from the second.
    write_file(blob, blob_of_stream(stream_of(file_entry("a", 1, "first") + file_entry("a", 0, "second"))));
    fs::path destination = scratch / "destination";
    // The umask is fixed here so that the expected mode does not depend on the one the tests are
    // started with.
    RunResult result =
        run({"/bin/sh", "-c", "umask 022 && exec \"$0\" extract \"$1\" \"$2\"", ZIRVEN_TOOL, blob.string(),
             destination.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(destination / "a"), "second");
    EXPECT_EQ(file_mode(destination / "a"), 0745u);
}

} // namespace
} // namespace zirven_test
