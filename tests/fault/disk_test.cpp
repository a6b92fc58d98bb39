// The file system fails the launcher: a full disk during the extraction, a
// TMPDIR that is read-only, missing or no directory. Each case states the
// message, the status and what is left on disk. A failure while writing is
// fatal and runs no clean-up, so what was written stays.
#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/fault.hpp"

#include <map>
#include <ostream>
#include <regex>

namespace zirven_test {
namespace {


constexpr long long PAGE = 4096;
constexpr const char* NO_SPACE = "Error, couldn't unpack file to target path.: No space left on device\n";

// Pages that a file of size bytes takes on a tmpfs.
long long pages(long long size) { return (size + PAGE - 1) / PAGE; }

class FullDisk : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        if (auto why = private_mounts_unavailable(root_))
            GTEST_SKIP() << *why;
        point_ = root_ / "disk";
        fs::create_directories(point_);
    }

    fs::path point_;
};

// Without /proc the launcher cannot learn its own path: it ends with one
// line before it names or makes anything, so TMPDIR stays empty.
TEST_F(FullDisk, WithoutProcTheRunEndsWithNothingOnDisk)
{
#ifdef ZIRVEN_FAULT_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's runtime reads /proc itself and reports its absence; the normal build runs "
                    "this case";
#endif
    fs::path packed = pack(probe_app());
    RunResult r = run_in_private_mount(launch_of(packed, "exit:0"), "/proc", "size=1m");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "Error, couldn't read own path from '/proc/self/exe': No such file or directory\n");
    EXPECT_TRUE(tmp_is_empty());
}

// A 1 MiB tmpfs (256 pages), the probe first, then a file too large for what
// is left: the write of one of its chunks comes back short (fwrite). Left:
// the extraction directory with the whole probe and the large file cut where
// the disk ran full.
TEST_F(FullDisk, AFileLargerThanTheRoomLeftFailsInItsWrite)
{
    const long long big = 2 << 20;
    fs::path packed = pack(probe_app({{"big.bin", noise(big)}}));
    RunResult r = run_in_private_mount(launch_of(packed, "exit:0", point_), point_, "size=1m");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, NO_SPACE);
    auto left = left_on_disk(r.out);
    ASSERT_EQ(left.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_match(left[0].first, std::regex("onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"))) << r.out;
    std::map<std::string, long long> sizes;
    for (auto& [path, size] : left)
        sizes[path.substr(path.find('/') + 1)] = size;
    EXPECT_EQ(sizes["probe"], static_cast<long long>(fs::file_size(ZIRVEN_PROBE))) << r.out;
    EXPECT_LT(sizes["big.bin"], big) << r.out;
    EXPECT_LE(pages(sizes["probe"]) + pages(sizes["big.bin"]), 256) << r.out;
}

// The probe and a filler take every page of the 1 MiB tmpfs; a 100-byte file
// follows. Its bytes fit into the stream's buffer, so fwrite succeeds and the
// failure surfaces when fclose writes them out. Left: the probe and the
// filler whole, the last file empty.
TEST_F(FullDisk, BytesThatWaitInTheStreamBufferFailInItsClose)
{
    const long long probe = static_cast<long long>(fs::file_size(ZIRVEN_PROBE));
    const long long filler = (256 - pages(probe)) * PAGE;
    ASSERT_GT(filler, 0);
    fs::path packed = pack(probe_app({{"filler.bin", noise(filler)}, {"z.txt", std::string(100, 'z')}}));
    RunResult r = run_in_private_mount(launch_of(packed, "exit:0", point_), point_, "size=1m");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, NO_SPACE);
    auto left = left_on_disk(r.out);
    ASSERT_EQ(left.size(), 4u) << r.out;
    std::map<std::string, long long> sizes;
    for (auto& [path, size] : left)
        sizes[path.substr(path.find('/') + 1)] = size;
    EXPECT_EQ(sizes["probe"], probe) << r.out;
    EXPECT_EQ(sizes["filler.bin"], filler) << r.out;
    EXPECT_EQ(sizes["z.txt"], 0) << r.out;
}

// TMPDIR where nothing can be made. The launcher cannot create the
// extraction directory, which shows as the failure to open the first entry.
struct TmpdirCase {
    const char* label;
    const char* tmpdir;        // below the mount point ("" for the mount point itself)
    const char* options;       // of the tmpfs
    bool read_only_bind;       // TMPDIR lies on a read-only bind mount of the tmpfs
    int status;
    const char* message;       // regex; @ stands for TMPDIR
    const char* left;          // what stays below the mount point, one "path size" per line (-1: a directory)
};

// Test names show the case by its name.
using zirven_test::PrintTo;

const TmpdirCase TMPDIR_CASES[] = {
    {"ReadOnlyTmpfs", "", "size=64k,ro", false, 2,
     "Error, failed to open '@/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/probe' for writing\\.\n", ""},
    {"ReadOnlyBindMount", "", "size=64k", true, 2,
     "Error, failed to open '@/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/probe' for writing\\.\n", ""},
    // Missing ancestors cannot be made on a read-only file system either.
    {"MissingBelowReadOnly", "a/b", "size=64k,ro", false, 2,
     "Error, failed to open '@/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/probe' for writing\\.\n", ""},
    // Missing ancestors are made (0700) and stay; the extraction directory goes.
    {"Missing", "a/b", "size=64k", false, 0, "", "a -1\na/b -1\n"},
};

class Tmpdir : public FullDisk, public ::testing::WithParamInterface<TmpdirCase> {};

TEST_P(Tmpdir, FailsOrSucceedsAsStated)
{
    const TmpdirCase& c = GetParam();
    fs::path bind = root_ / "bind";
    fs::path base = c.read_only_bind ? bind : point_;
    if (c.read_only_bind)
        fs::create_directories(bind);
    fs::path tmpdir = c.tmpdir[0] != '\0' ? base / c.tmpdir : base;
    fs::path packed = pack(probe_app());
    RunResult r = run_in_private_mount(launch_of(packed, "exit:0", tmpdir), point_, c.options,
                                         c.read_only_bind ? std::optional<fs::path>(bind) : std::nullopt);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string message = std::regex_replace(std::string(c.message), std::regex("@"), tmpdir.string());
    EXPECT_TRUE(std::regex_match(r.err, std::regex(message))) << r.err;
    std::string left;
    for (auto& [path, size] : left_on_disk(r.out))
        left += path + " " + std::to_string(size) + "\n";
    EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tmpdir, ::testing::ValuesIn(TMPDIR_CASES),
                         CaseLabel());

// TMPDIR names a regular file: nothing can be made below it. Left: the file.
TEST_F(FaultTest, TmpdirThatIsAFile)
{
    fs::path file = tmp_ / "file";
    write_file(file, "x");
    fs::path packed = pack(probe_app());
    RunResult r = run(launch_of(packed, "exit:0", file), LAUNCH_DEADLINE);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("Error, failed to open '" + file.string() +
                                                   "/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/probe' for writing\\.\n")))
        << r.err;
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{"file"});
}

} // namespace
} // namespace zirven_test
