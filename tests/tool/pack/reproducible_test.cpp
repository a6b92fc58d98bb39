// The same application directory gives the same bytes, whatever the thread
// count, file times, owners, permission bits beyond owner-execute or the
// order the directory lists its entries in; and the checksum is there by
// default, absent with --no-checksum.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace zirven_test {
namespace {

// Text that compresses somewhat, in pieces large enough that zstd's workers
// each get several jobs of it.
std::string sizeable_text(std::size_t size, unsigned seed)
{
    // The standard fixes the sequence of mt19937 for a given seed, and a plain remainder avoids
    // the library's distributions, whose results may differ between implementations.
    std::mt19937 random(seed);
    static const char* const WORDS[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta\n"};
    std::string text;
    // The longest word has 8 bytes, so the loop ends at no more than size + 7 and the text never
    // outgrows this reservation. The resize below cuts the excess.
    text.reserve(size + 16);
    while (text.size() < size)
        text += WORDS[random() % std::size(WORDS)];
    text.resize(size);
    return text;
}

struct AppFile {
    std::string name;
    std::string content;
    mode_t mode;
};

// make_app picks files by their index in this list, so a file added here also needs its index in
// both orders that the test passes. The modes include files with and without owner-execute, and
// one file is empty.
std::vector<AppFile> app_files(std::size_t big)
{
    return {
        {"bin/main", "#!/bin/sh\nexit 0\n", 0755},
        {"lib/big.so", sizeable_text(big, 1), 0644},
        {"share/a", "a", 0644},
        {"share/b", sizeable_text(70000, 2), 0600},
        {"share/c/d", "", 0700},
    };
}

// Writes the files in the given order, then the links.
void make_app(const fs::path& app, std::size_t big, const std::vector<std::size_t>& order)
{
    std::vector<AppFile> files = app_files(big);
    for (std::size_t index : order)
        write_file(app / files[index].name, files[index].content, files[index].mode);
    // The target is relative, so the link holds the same text in both copies although they lie in
    // different directories.
    fs::create_symlink("big.so", app / "lib/big.so.1");
}

// The second copy differs in everything that must not matter.
void disturb(const fs::path& app)
{
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        // Links are passed over because last_write_time and permissions follow them and would act
        // on the target instead.
        if (entry.is_symlink())
            continue;
        fs::last_write_time(entry.path(), old_time);
        // Only group and other bits are added, so 0600 becomes 0674 and 0755 becomes 0775. The
        // owner-execute bit, which does count, stays as it was.
        if (entry.is_regular_file())
            fs::permissions(entry.path(), fs::perms::group_all | fs::perms::others_read, fs::perm_options::add);
        // Giving files to another owner generally takes root, so a run as another user leaves the
        // ownership part out.
        if (geteuid() == 0) {
            EXPECT_EQ(lchown(entry.path().c_str(), 4321, 4321), 0);
        }
    }
}

TEST(Reproducible, SameBytesWhateverThreadsTimesOwnersAndListingOrder)
{
    // 9 MiB at level 3 spans several jobs of zstd's workers; the default
    // level, slower, on a smaller pair.
    const std::tuple<std::size_t, std::vector<std::string>> CONFIGURATIONS[] = {
        {9 << 20, {"--level", "3"}},
        {300000, {}},
    };
    for (const auto& [big, options] : CONFIGURATIONS) {
        ScratchDir scratch;
        fs::path first = scratch / "first";
        fs::path second = scratch / "second";
        make_app(first, big, {0, 1, 2, 3, 4});
        // Creating the files in reverse gives the file system a chance to list them in another
        // order than in the first copy.
        make_app(second, big, {4, 3, 2, 1, 0});
        disturb(second);
        std::vector<std::string> outputs;
        int round = 0;
        // The comparisons below go by position: outputs 0 to 2 are blobs and 3 and 4 are
        // launchers, so a reordered run needs new indices there.
        for (const auto& [command, app, threads] :
             {std::tuple{"blob", first, "1"}, std::tuple{"blob", second, "2"}, std::tuple{"blob", first, "5"},
              std::tuple{"pack", first, "1"}, std::tuple{"pack", second, "3"}}) {
            fs::path output = scratch / ("out" + std::to_string(round++));
            std::vector<std::string> arguments{command, "-q",  app.string(), "--main", "bin/main",
                                               "-o",    output.string(), "--threads", threads};
            arguments.insert(arguments.end(), options.begin(), options.end());
            RunResult result = run_zirven(arguments, scratch.path());
            // A failed run leaves the test here, so the indexing below finds all five outputs
            // present.
            ASSERT_EQ(result.status, 0) << result.err;
            outputs.push_back(read_file(output));
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files, as
        // EXPECT_EQ would.
        EXPECT_TRUE(outputs[0] == outputs[1]) << "threads 1 and 2, disturbed copy";
        EXPECT_TRUE(outputs[0] == outputs[2]) << "threads 1 and 5";
        EXPECT_TRUE(outputs[3] == outputs[4]) << "packed launchers";
        EXPECT_NE(find_blob(outputs[3], outputs[0]), std::string::npos) << "the launcher carries the same blob";
        RunResult verified = run_zirven({"verify", (scratch / "out0").string()}, scratch.path());
        EXPECT_EQ(verified.status, 0) << verified.err;
    }
}

TEST(Checksum, OnByDefaultOffWithNoChecksum)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    make_sample_app(app);
    std::vector<std::string> frames;
    // The order matters after the loop, where frames[0] is the one with a checksum and frames[1]
    // the one without.
    for (bool checksum : {true, false}) {
        fs::path output = scratch / (checksum ? "with.blob" : "without.blob");
        std::vector<std::string> arguments{"blob", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", output.string()};
        if (!checksum)
            arguments.push_back("--no-checksum");
        RunResult made = run_zirven(arguments, scratch.path());
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string blob = read_file(output);
        // Without this check a shorter blob would make the unsigned subtraction below wrap round.
        // The frame is what remains without the first 3 and last 8 bytes, so a blob of 100 bytes
        // gives 89, starting at offset 3.
        ASSERT_GT(blob.size(), 11u);
        const std::string frame = blob.substr(3, blob.size() - 11);
        // Frame header descriptor, bit 2: the content checksum flag.
        ASSERT_GT(frame.size(), 4u);
        // A zstd frame opens with a four-byte magic number, which puts the descriptor at index 4.
        EXPECT_EQ((static_cast<unsigned char>(frame[4]) & 0x04) != 0, checksum);
        // Both variants have to decode to the same stream, so the option changes the checksum and
        // not the content.
        EXPECT_EQ(decode_single_frame(bytes_of(frame)), sample_stream());
        RunResult listed = run_zirven({"list", output.string()}, scratch.path());
        EXPECT_NE(listed.out.find(checksum ? "checksum: yes" : "checksum: no"), std::string::npos) << listed.out;
        RunResult verified = run_zirven({"verify", output.string()}, scratch.path());
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_NE(verified.out.find(checksum ? "checksum verified" : "no checksum"), std::string::npos)
            << verified.out;
        frames.push_back(frame);
    }
    EXPECT_EQ(frames[0].size(), frames[1].size() + 4) << "the checksum is four bytes at the frame's end";

    // A launcher without a checksum still runs.
    fs::path launcher = scratch / "launcher";
    RunResult packed = run_zirven(
        {"pack", "-q", "--no-checksum", app.string(), "--main", SAMPLE_MAIN, "-o", launcher.string()}, scratch.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    // The launcher gets a temporary directory of its own, which has to exist before it starts.
    fs::path tmp = scratch / "tmp";
    fs::create_directory(tmp);
    RunResult ran = run({launcher.string(), "x"}, {{"TMPDIR", tmp.string()}});
    // The status 7 and the printed lines come from the sample application, so they show that the
    // launcher reached it and passed on its argument and its exit status.
    EXPECT_EQ(ran.status, 7) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "args:x\nalpha\n");
}

} // namespace
} // namespace zirven_test
