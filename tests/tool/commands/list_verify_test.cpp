// zirven list and verify: what they report on sound blobs, on packed
// launchers, and on blobs damaged each way the launcher would trip over.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace zirven_test {
namespace {

// XOR with a mask that is not zero changes the byte whatever it held: 0x51 becomes 0x0b. The
// string comes in by value, so the caller's copy stays whole, and at() throws when the index lies
// past the end.
std::string flip_byte(std::string bytes, std::size_t at)
{
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5a);
    return bytes;
}

// A final newline adds no empty line, so "a" and "a\n" both count as one line and empty text
// counts as none. The checks for a one-line error message rest on this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Packs one app twice with the same main program, as a bare blob and as a launcher, so that a test
// can compare what the tool says of the two.
class ListSample : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can take both files as
    // made.
    void SetUp() override
    {
        make_sample_app(app);
        RunResult made = run_zirven({"blob", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", blob.string()},
                                    scratch.path());
        ASSERT_EQ(made.status, 0) << made.err;
        made = run_zirven({"pack", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", launcher.string()},
                          scratch.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Must stay the first member: the paths below are computed from it, and members are
    // initialised in the order they are declared.
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path blob = scratch / "sample.blob";
    fs::path launcher = scratch / "sample";
};

TEST_F(ListSample, ShowsEveryEntryInStreamOrderThenTheSummary)
{
    RunResult listed = run_zirven({"list", blob.string()}, scratch.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // Taken from the file itself, so the expected listing still holds when the sample's main
    // script changes length.
    const std::string script_size = std::to_string(read_file(app / SAMPLE_MAIN).size());
    std::vector<std::string> lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 7u) << listed.out;
    // The ASSERT on seven lines has to come first, or begin() + 6 could run past the end of a
    // shorter listing.
    const std::vector<std::string> entries(lines.begin(), lines.begin() + 6);
    // The main program leads although its name sorts after a.txt; the others follow in name order.
    // Sizes are right-aligned in 12 columns, so a three-digit script size gets nine spaces of
    // padding. Links show a dash in place of a size.
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "file x " + std::string(12 - script_size.size(), ' ') + script_size + "  bin/start",
                           "file -            6  a.txt",
                           "file x            0  bin/tool",
                           "link -            -  dirlink -> bin",
                           "link -            -  link-to-a -> a.txt",
                           "file -            2  z/deep/file",
                       }));
    const std::string blob_size = std::to_string(fs::file_size(blob));
    // rfind with position 0 can match at the start of the line and nowhere else, so this is a
    // prefix test. What stands inside the parenthesis before the window size is left open, and the
    // next check covers the rest.
    EXPECT_EQ(lines[6].rfind("6 entries, " + std::to_string(sample_stream().size()) + " bytes decoded, " + blob_size +
                                 " bytes of blob (",
                             0),
              0u)
        << lines[6];
    EXPECT_NE(lines[6].find("window 1.0 MiB, checksum: yes"), std::string::npos) << lines[6];
}

TEST_F(ListSample, ReadsThePackedLauncherAsItsBlob)
{
    // Comparing the two whole outputs also shows that the summary counts the blob's bytes inside
    // the launcher, not the size of the launcher file.
    RunResult from_blob = run_zirven({"list", blob.string()}, scratch.path());
    RunResult from_launcher = run_zirven({"list", launcher.string()}, scratch.path());
    ASSERT_EQ(from_launcher.status, 0) << from_launcher.err;
    // A launcher adds the machine it starts on and where it unpacks to,
    // after the summary.
    EXPECT_EQ(from_launcher.out, from_blob.out + "architecture: x86_64\n" + "extract to: {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM} (built in, a "
                                                 "fresh directory per run, removed afterwards)\n");

    RunResult verified = run_zirven({"verify", launcher.string()}, scratch.path());
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, launcher.string() + ": OK, 6 entries, " + std::to_string(sample_stream().size()) +
                                " bytes decoded, checksum verified\n");
}

// A launcher refuses to start with elevated privileges: list says so of a
// file that would give them, and nothing of one that would not.
TEST_F(ListSample, SaysWhenTheLauncherCarriesTheSetuidOrSetgidBit)
{
    struct Row {
        mode_t mode;
        // Left open at the end of the mode: the shared refusal text supplies the closing
        // parenthesis and the rest of the line.
        std::string line;  // empty: none
    };
    const std::string refusal = "): it does not start, since a launcher started with elevated privileges ends with "
                                "status 2\n";
    // 01755 sets the sticky bit, which gives no privileges, so it must stay as silent as 0755. The
    // rows after it cover setuid, setgid and both at once.
    for (const Row& row : {Row{0755, ""}, Row{01755, ""}, Row{04755, "privileges: setuid (mode 4755" + refusal},
                           Row{02755, "privileges: setgid (mode 2755" + refusal},
                           Row{06711, "privileges: setuid and setgid (mode 6711" + refusal}}) {
        ASSERT_EQ(chmod(launcher.c_str(), row.mode), 0);
        RunResult listed = run_zirven({"list", launcher.string()}, scratch.path());
        ASSERT_EQ(listed.status, 0) << listed.err;
        // Compares presence with expectation, so a missing line and an unwanted one both fail.
        EXPECT_EQ(listed.out.find("privileges:") != std::string::npos, !row.line.empty()) << listed.out;
        if (!row.line.empty()) {
            // Searching for both lines as one string also fixes the order: the privileges line
            // comes straight after the architecture line.
            EXPECT_NE(listed.out.find("architecture: x86_64\n" + row.line), std::string::npos) << listed.out;
        }
    }
}

TEST_F(ListSample, RefusesFilesThatAreNeitherBlobNorLauncher)
{
    // One file is a few bytes of text, the other a real program that carries no blob.
    for (const fs::path& file : {app / "a.txt", fs::path("/bin/sh")}) {
        for (const char* command : {"list", "verify"}) {
            RunResult result = run_zirven({command, file.string()}, scratch.path());
            EXPECT_EQ(result.status, 1) << command << " " << file;
            EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
            EXPECT_EQ(result.err.rfind("zirven: error: ", 0), 0u) << result.err;
        }
    }
}

// One damaged or sound blob and what verify has to say of it. The label becomes part of the gtest
// name, so it must be unique and made of letters, digits and underscores.
struct VerifyCase {
    const char* label;
    // A function, so that the blob is built when its test runs and not while the table is
    // initialised.
    std::function<std::string()> blob;
    std::string problem;  // empty: sound
};

// Called with 1023 and 1024, the lengths on either side of the limit for names and link targets.
std::string long_name(std::size_t length)
{
    return std::string(length, 'n');
}

// The streams made by hand end in a single NUL, the terminator, unless its absence is the point of
// the case. Damage goes in before or after wrapping depending on the layer that is to notice it.
const VerifyCase VERIFY_CASES[] = {
    {"sound", [] { return blob_of_stream(sample_stream()); }, ""},
    {"sound_without_checksum", [] { return blob_of_stream(sample_stream(), false); }, ""},
    {"name_of_the_longest_length",
     [] { return blob_of_stream(file_entry(long_name(1023), 1, "x") + std::string(1, '\0')); }, ""},
    {"frame_magic_damaged", [] { return flip_byte(blob_of_stream(sample_stream()), 3); }, "zstd frame is damaged"},
    {"block_damaged",
     [] {
         // Block type 3 is reserved. The first block header follows a frame
         // header of 6 bytes here: magic, descriptor, and the content size in
         // one byte, as a stream this short gets.
         std::string frame = compress_frame(sample_stream());
         // In a zstd block header the lowest bit marks the last block and the next two hold the
         // type. OR with 0x06 sets both type bits and leaves the last-block bit and the size
         // alone.
         frame.at(6) = static_cast<char>(frame.at(6) | 0x06);
         return wrap_blob(frame);
     },
     "zstd frame is damaged"},
    {"frame_truncated",
     [] {
         std::string frame = compress_frame(sample_stream());
         // The cut is made before wrapping, so the trailer fits the shorter frame and the fault
         // shows up in decoding. The cut_short case cuts the finished blob and is caught at the
         // trailer instead.
         return wrap_blob(frame.substr(0, frame.size() - 10));
     },
     "zstd frame is truncated"},
    {"stream_without_terminator",
     [] { return blob_of_stream(file_entry("main", 1, "run")); },
     "entry stream is truncated"},
    {"stream_ending_in_a_name", [] { return blob_of_stream(file_entry("main", 1, "run") + "half"); },
     "entry stream is truncated"},
    {"checksum_damaged",
     [] {
         std::string blob = blob_of_stream(sample_stream());
         // The last 8 bytes are the trailer, so this index is the final byte of the frame, which
         // is part of the zstd checksum. The compressed data itself stays intact.
         return flip_byte(blob, blob.size() - 8 - 1);
     },
     "checksum does not match"},
    {"name_too_long", [] { return blob_of_stream(file_entry(long_name(1024), 1, "x") + std::string(1, '\0')); },
     "longer than 1023 bytes"},
    {"link_target_too_long",
     [] { return blob_of_stream(file_entry("main", 1, "") + link_entry("l", long_name(1024)) + std::string(1, '\0')); },
     "longer than 1023 bytes"},
    {"absolute_name", [] { return blob_of_stream(file_entry("/etc/passwd", 0, "x") + std::string(1, '\0')); },
     "is absolute"},
    {"dot_dot_name",
     [] { return blob_of_stream(file_entry("main", 1, "") + file_entry("a/../../x", 0, "") + std::string(1, '\0')); },
     "'..' component"},
    {"empty_component", [] { return blob_of_stream(file_entry("a//b", 1, "") + std::string(1, '\0')); },
     "empty component"},
    {"below_an_earlier_link",
     [] {
         // The link has to precede d/x: unpacking in this order would write through it into /tmp,
         // outside the target directory.
         return blob_of_stream(file_entry("main", 1, "") + link_entry("d", "/tmp") + file_entry("d/x", 0, "x") +
                               std::string(1, '\0'));
     },
     "symbolic link made by an earlier entry"},
    {"size_past_the_end",
     [] {
         // The entry announces 100 bytes of contents but keeps 10 of them, so the size points
         // beyond the stream.
         std::string entry = file_entry("main", 1, std::string(100, 'c'));
         return blob_of_stream(entry.substr(0, entry.size() - 90));
     },
     "past the end of the entry stream"},
    {"no_entries", [] { return blob_of_stream(std::string(1, '\0')); }, "holds no entry"},
    {"bytes_after_the_terminator", [] { return blob_of_stream(sample_stream() + "more"); },
     "4 bytes follow the terminator inside the frame"},
    {"data_after_the_frame", [] { return wrap_blob(compress_frame(sample_stream()) + "xyz"); },
     "3 bytes of data follow the frame"},
    {"trailer_off_by_one",
     [] {
         std::string blob = blob_of_stream(sample_stream());
         // Changes the first of the trailer's eight bytes. The cast keeps the sum within one byte,
         // so 0xff would become 0.
         blob.at(blob.size() - 8) = static_cast<char>(blob.at(blob.size() - 8) + 1);
         return blob;
     },
     "trailer does not match"},
    {"cut_short", [] { return blob_of_stream(sample_stream()).substr(0, 20); }, "trailer does not match"},
    {"header_only", [] { return std::string("QZY"); }, "too few"},
};

// Test names, not bytes, in gtest's messages.
using zirven_test::PrintTo;

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, NamesTheFirstProblemOrSaysOk)
{
    const VerifyCase& c = GetParam();
    ScratchDir scratch;
    fs::path file = scratch / "case.blob";
    write_file(file, c.blob());
    RunResult result = run_zirven({"verify", file.string()}, scratch.path());
    // An empty problem marks a sound blob. The early return keeps such cases away from the failure
    // checks below.
    if (c.problem.empty()) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind(file.string() + ": OK, ", 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // A damaged blob gives one message, not a list: the tool names the first problem and stops.
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("zirven: error: " + file.string() + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;

    // list stops at the same problem.
    RunResult listed = run_zirven({"list", file.string()}, scratch.path());
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find(c.problem), std::string::npos) << listed.err;
}

INSTANTIATE_TEST_SUITE_P(Blobs, Verify, testing::ValuesIn(VERIFY_CASES),
                         CaseLabel());

struct NotAFileCase {
    const char* label;
    // The file to read, made in scratch when needed.
    std::function<fs::path(const fs::path& scratch)> file;
};

const NotAFileCase NOT_A_FILE[] = {
    {"endless_device", [](const fs::path&) { return fs::path("/dev/zero"); }},
    {"fifo_without_a_writer",
     [](const fs::path& scratch) {
         // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
         // return a path. Opening a fifo for reading normally blocks until a writer comes, which
         // is the wait this case would expose.
         EXPECT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
         return scratch / "fifo";
     }},
    {"directory", [](const fs::path& scratch) { return scratch; }},
};

class NotAFile : public testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFile, IsRefusedInOneLineWithoutReadingOrWaiting)
{
    ScratchDir scratch;
    const fs::path file = GetParam().file(scratch.path());
    for (const char* command : {"list", "verify", "extract"}) {
        std::vector<std::string> argv{ZIRVEN_TOOL, command, file.string()};
        // extract takes a destination as well; without it the command line would differ from a
        // normal use.
        if (std::string(command) == "extract")
            argv.push_back((scratch / "out").string());
        // Qualified because the loop variable hides the function of the same name. The time limit
        // turns an endless read or a blocked open into a failure instead of a hung test run.
        RunResult result = run(zirven_test::command(argv), 20s);
        ASSERT_FALSE(result.timed_out) << command << " still running after 20 s";
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.out, "") << command;
        EXPECT_EQ(result.err, "zirven: error: '" + file.string() + "' is not a regular file\n") << command;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, NotAFile, testing::ValuesIn(NOT_A_FILE), CaseLabel());

TEST(HugeFile, IsReadOnlyWhereItsBlobIsLookedAt)
{
    // 64 GiB, nearly all a hole: the header and the trailer are read, not
    // the whole file.
    ScratchDir scratch;
    const fs::path file = scratch / "huge.blob";
    write_file(file, "QZY");
    // Growing the file fills it with zeros that need take no disk space where sparse files are
    // supported. The wide type matters: 64 << 30 does not fit in an int.
    fs::resize_file(file, std::uintmax_t{64} << 30);
    RunResult result = run(command({ZIRVEN_TOOL, "verify", file.string()}), 60s);
    ASSERT_FALSE(result.timed_out) << "verify still running after 60 s";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    // The file ends in zeros, which do not describe a blob of this length, so the trailer check is
    // the one that must answer.
    EXPECT_NE(result.err.find("trailer does not match"), std::string::npos) << result.err;
}

} // namespace
} // namespace zirven_test
