// Launchers made by the zirven command: what they carry and that they run.
#include "support/linkage.hpp"
#include "support/elf_fixtures.hpp"
#include "support/tool_fixtures.hpp"

#include "zirven/format.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace zirven_test {
namespace {

using zirven::PAYLOAD_SECTION_NAME;

// Cuts the 3-byte magic and the 8-byte trailer off: a blob of 100 bytes gives the 89 from offset
// 3. The blob must have at least 11 bytes, or the unsigned subtraction wraps round; the caller
// asserts that first.
std::string frame_of(const std::string& blob)
{
    return blob.substr(3, blob.size() - 3 - 8);
}

// gtest makes a new fixture object for each test, so each one packs its own launcher in its own
// directory. A failed ASSERT in SetUp keeps the test body from running on a launcher that was not
// made.
class PackedSample : public testing::Test {
protected:
    void SetUp() override
    {
        make_sample_app(app);
        fs::create_directory(tmp);
        RunResult result = run_zirven({"pack", "--quiet", app.string(), "--main", SAMPLE_MAIN, "-o", launcher.string()}, tmp);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are built from it.
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path tmp = scratch / "tmp";
    fs::path launcher = scratch / "launcher";
};

TEST_F(PackedSample, CarriesTheBlobInAnAllocatedReadOnlySection)
{
    auto section = elf_section(launcher, PAYLOAD_SECTION_NAME);
    ASSERT_TRUE(section.has_value());
    // SHF_ALLOC makes the section part of the loaded image, so the running launcher can read the
    // blob from its own memory.
    EXPECT_TRUE(section->flags & SHF_ALLOC);
    EXPECT_FALSE(section->flags & SHF_WRITE);
    EXPECT_FALSE(section->flags & SHF_EXECINSTR);
    // The section holds the blob's length, then the blob.
    ASSERT_GT(section->bytes.size(), 8u);
    // Reads a little-endian number from its highest byte down: bytes 2C 01 and six zeros give
    // 0x012C, which is 300. The cast keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(section->bytes[static_cast<std::size_t>(i)]);
    const std::string blob = section->bytes.substr(8);
    EXPECT_EQ(length, blob.size());
    // Magic and trailer take 11 bytes, so more than that means a frame that is not empty, and it
    // keeps the offsets below in range.
    ASSERT_GT(blob.size(), 11u);
    EXPECT_EQ(blob.substr(0, 3), "QZY");
    std::uint64_t trailer = 0;
    for (int i = 7; i >= 0; --i)
        trailer = (trailer << 8) | static_cast<unsigned char>(blob[blob.size() - 8 + static_cast<std::size_t>(i)]);
    // The trailer counts what stands before it, magic and frame together: a blob of 100 bytes
    // stores 92.
    EXPECT_EQ(trailer, blob.size() - 8);
    EXPECT_EQ(decode_single_frame(bytes_of(frame_of(blob))), sample_stream());
}

TEST_F(PackedSample, IsExecutableAndNeedsNoLibraryOnTheMachine)
{
    EXPECT_NE(fs::status(launcher).permissions() & fs::perms::owner_exec, fs::perms::none);
    expect_needs_no_library(launcher);
}

TEST_F(PackedSample, RunsTheMainWithItsFilesAndPassesTheStatusBack)
{
    // TMPDIR points to an empty directory of the test's own, so whatever the launcher leaves
    // behind can be seen there.
    RunResult result = run({launcher.string(), "one", "two words"}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_EQ(result.out, "args:one two words\nalpha\n");
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{}) << "extraction directory left behind";
    // Nothing may appear beside the launcher either.
    EXPECT_EQ(list_dir(scratch.path()), (std::vector<std::string>{"app", "launcher", "tmp"}));
}

// An output inside the application directory would be carried by the next
// pack: it is refused in one line, and nothing is written there.
TEST(PackIntoItself, OutputInsideTheApplicationIsRefused)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    // The sample already has the directory z, so a missing parent directory cannot be the reason
    // for the refusal.
    fs::path launcher = app / "z/launcher";
    RunResult result = run_zirven({"pack", app.string(), "--main", SAMPLE_MAIN, "-o", launcher.string()},
                                  scratch.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("lies inside the application directory"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Only the sample's own file is left, so no partly written output stays behind.
    EXPECT_EQ(list_dir(app / "z"), (std::vector<std::string>{"deep"}));
}

// A file that is set-user-ID or set-group-ID on disk packs with one line
// saying that its rights are not carried; the packed file runs it anyway,
// with the caller's rights.
TEST(PackPrivileges, ASetUserOrGroupIdFileIsNamedInOneWarningEach)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    write_file(app / "su", "#!/bin/sh\n", 0755);
    write_file(app / "sg", "#!/bin/sh\n", 0755);
    // The bits are set after the content is written, since Linux may clear them when a file is
    // written to. The call also sets the exact mode whatever the umask is.
    ASSERT_EQ(chmod((app / "su").c_str(), 04755), 0);
    ASSERT_EQ(chmod((app / "sg").c_str(), 02755), 0);
    for (const char* command : {"pack", "blob"}) {
        // Named after the command, so that the second output does not land on the first.
        const fs::path output = scratch / command;
        RunResult result = run_zirven({command, "-q", app.string(), "--main", SAMPLE_MAIN, "-o", output.string()},
                                      scratch.path());
        EXPECT_EQ(result.status, 0) << result.err;
        // The whole text is compared: 'sg' comes before 'su' although it was written later, and -q
        // does not silence warnings.
        EXPECT_EQ(result.err, "zirven: warning: 'sg' is set-group-ID on disk; a packed file does not carry that, and "
                              "runs it with the caller's rights\n"
                              "zirven: warning: 'su' is set-user-ID on disk; a packed file does not carry that, and "
                              "runs it with the caller's rights\n")
            << command;
        EXPECT_TRUE(fs::exists(output)) << command;
    }
}

// An ELF main that needs a library that neither the application directory
// (through its rpath) nor this machine has packs with one line naming it;
// carried beside the program with an rpath, it is found and nothing is said.
TEST(PackUnfoundLibraries, AreNamedInOneLineEachUnlessCarried)
{
    ScratchDir scratch;
    const fs::path library = scratch / "elsewhere" / "libzirvenmissing.so.1";
    fs::create_directories(library.parent_path());
    // The soname is what the linker records in a program as the needed library; without one it
    // would record the path given on its command line, and the warning would name that. A machine
    // that cannot build the library skips the test.
    if (std::optional<std::string> why =
            build_elf(library, ElfKind::shared_object, {"-Wl,-soname,libzirvenmissing.so.1"}))
        GTEST_SKIP() << *why;
    const fs::path app = scratch / "app";
    const fs::path program = app / "bin" / "prog";
    fs::create_directories(program.parent_path());
    // The missing case has to come first, because the carried one leaves the library in the
    // application directory.
    for (bool carried : {false, true}) {
        SCOPED_TRACE(carried ? "carried" : "missing");
        // --no-as-needed keeps the library among the program's needs even if no symbol of it is
        // used. It acts on the libraries after it, so it has to stand before the path.
        std::vector<std::string> options{"-Wl,--no-as-needed", library.string()};
        if (carried) {
            fs::create_directories(app / "lib");
            fs::copy_file(library, app / "lib" / library.filename(), fs::copy_options::overwrite_existing);
            // $ORIGIN is the directory of the program, so app/bin/../lib leads to the copy in
            // app/lib.
            options.push_back("-Wl,-rpath,$ORIGIN/../lib");
        }
        if (std::optional<std::string> why = build_elf(program, ElfKind::program, options))
            GTEST_SKIP() << *why;
        RunResult packed = run_zirven({"pack", "-q", app.string(), "--main", "bin/prog", "-o",
                                       (scratch / "packed").string()},
                                      scratch.path());
        // A library that is not found is a warning and no error: packing succeeds in both cases.
        EXPECT_EQ(packed.status, 0) << packed.err;
        EXPECT_EQ(packed.err, carried ? "" : "zirven: warning: 'bin/prog' needs libzirvenmissing.so.1, which neither the "
                                             "application directory (through an rpath) nor this machine has; pack "
                                             "with --bundle, or put it beside the program with an rpath\n");
    }
}

// The label is kept apart from the file name because gtest allows only letters, digits and
// underscores in a test's name.
struct BlobName {
    const char* label;
    std::string name;
};

using zirven_test::PrintTo;

class LinkedBlob : public testing::TestWithParam<BlobName> {};

// Linking must copy the blob without decoding it, so the damage comes to light only when the
// launcher runs. The trailer is right even here: 3 bytes of magic and 16 of text make 19, or 0x13.
TEST_P(LinkedBlob, IsEmbeddedExactlyAsItIs)
{
    ScratchDir scratch;
    // Hand-made and damaged: the header is right, the frame is not one.
    std::string blob = std::string("QZY") + "not a zstd frame" + std::string("\x13\0\0\0\0\0\0\0", 8);
    fs::path blob_path = scratch / GetParam().name;
    write_file(blob_path, blob);
    fs::path launcher = scratch / "launcher";
    RunResult result = run_zirven({"link", blob_path.string(), "-o", launcher.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    auto section = elf_section(launcher, PAYLOAD_SECTION_NAME);
    ASSERT_TRUE(section.has_value());
    // The whole remainder is compared, so padding or a byte changed on the way would fail.
    EXPECT_EQ(section->bytes.substr(8), blob); // after the blob's 8-byte length

    fs::path tmp = scratch / "tmp";
    fs::create_directory(tmp);
    RunResult ran = run({launcher.string()}, {{"TMPDIR", tmp.string()}});
    // The exit status is left open, but it may not be success, and some message has to appear on
    // either stream.
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.out + ran.err, "") << "a damaged blob must be reported";
}

// Quote, backslash, newline, dollar and space have a meaning of their own in shells and many file
// formats; a path pasted unescaped into such text would break or name another file.
INSTANTIATE_TEST_SUITE_P(Names, LinkedBlob,
                         testing::Values(BlobName{"plain", "damaged.blob"},
                                         BlobName{"quote_and_backslash", "da\"ma\\ged.blob"},
                                         BlobName{"newline", "dam\naged.blob"},
                                         BlobName{"dollar_and_space", "$dam aged.blob"}),
                         CaseLabel());

} // namespace
} // namespace zirven_test
