// A damaged checksum, end to end: zirven verify names it, and the launcher
// stops with its decoding error before running anything, also when the
// decoded stream fills the launcher's output window exactly, so
// that the terminator is the last byte of a full window.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <zirven/format.h>

#include <gtest/gtest.h>
#include <random>

namespace zirven_test {
namespace {

using zirven::DECODER_OUTPUT_WINDOW;
// Entry "m": name and NUL, flags, size; then the terminator.
constexpr std::size_t STREAM_OVERHEAD = 2 + 1 + 8 + 1;

struct DamageCase {
    const char* label;
    std::size_t stream_size;
    bool varied;  // content the encoder cannot shorten to runs of one byte
};

// A shell script of exactly size bytes that exits with 5: the rest is one
// long comment.
std::string script_of_size(std::size_t size, bool varied)
{
    std::string script = "#!/bin/sh\nexit 5\n#";
    std::mt19937 random(7);
    while (script.size() < size)
        script += varied ? static_cast<char>('a' + random() % 26) : 'x';
    return script;
}

const DamageCase DAMAGE_CASES[] = {
    {"one_window_exactly", DECODER_OUTPUT_WINDOW, true},
    {"two_windows_exactly", 2 * DECODER_OUTPUT_WINDOW, true},
    {"two_windows_exactly_of_runs", 2 * DECODER_OUTPUT_WINDOW, false},
    {"eight_windows_exactly", 8 * DECODER_OUTPUT_WINDOW, true},
    // 4 MiB is the job size of zstd's workers for this window: a frame of
    // whole jobs ends with an empty last block, the checksum right after it.
    {"thirty_two_windows_exactly", 32 * DECODER_OUTPUT_WINDOW, true},
    {"a_window_and_a_byte", DECODER_OUTPUT_WINDOW + 1, true},
    {"a_byte_short_of_two_windows", 2 * DECODER_OUTPUT_WINDOW - 1, true},
    {"small", 200, true},
};

// Test names, not bytes, in gtest's messages.
using zirven_test::PrintTo;

class DamagedChecksum : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedChecksum, IsReportedByVerifyAndStopsTheLauncher)
{
    const DamageCase& c = GetParam();
    ScratchDir scratch;
    fs::path app = scratch / "app";
    write_file(app / "m", script_of_size(c.stream_size - STREAM_OVERHEAD, c.varied), 0755);
    fs::path launcher = scratch / "launcher";
    fs::path blob_file = scratch / "blob";
    // Level 1 keeps the larger cases quick; how blocks end does not depend on it.
    for (const auto& [command, output] : {std::pair{"pack", launcher}, std::pair{"blob", blob_file}}) {
        RunResult made = run_zirven({command, "-q", "--level", "1", app.string(), "--main", "m", "-o", output.string()},
                                    scratch.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }
    RunResult listed = run_zirven({"list", blob_file.string()}, scratch.path());
    ASSERT_NE(listed.out.find(std::to_string(c.stream_size) + " bytes decoded"), std::string::npos) << listed.out;

    fs::path tmp = scratch / "tmp";
    fs::create_directory(tmp);
    ASSERT_EQ(run({launcher.string()}, {{"TMPDIR", tmp.string()}}).status, 5) << "the sound launcher runs";

    // The checksum is the frame's last 4 bytes, right before the trailer.
    const std::string blob = read_file(blob_file);
    std::string image = read_file(launcher);
    const std::size_t at = find_blob(image, blob);
    ASSERT_NE(at, std::string::npos);
    const std::size_t checksum_byte = blob.size() - 8 - 2;
    image[at + checksum_byte] = static_cast<char>(image[at + checksum_byte] ^ 0x10);
    std::string damaged_blob = blob;
    damaged_blob[checksum_byte] = image[at + checksum_byte];
    fs::path damaged = scratch / "damaged";
    write_file(damaged, image, 0755);
    write_file(blob_file, damaged_blob);

    for (const fs::path& file : {damaged, blob_file}) {
        RunResult verified = run_zirven({"verify", file.string()}, scratch.path());
        EXPECT_EQ(verified.status, 1) << file;
        EXPECT_NE(verified.err.find("checksum does not match"), std::string::npos) << verified.err;
    }

    RunResult ran = run({damaged.string()}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(ran.err, "");
}

INSTANTIATE_TEST_SUITE_P(StreamSizes, DamagedChecksum, testing::ValuesIn(DAMAGE_CASES),
                         CaseLabel());

} // namespace
} // namespace zirven_test
