// The blob around the entry stream, decoded back in process.
#include "support/tool_fixtures.hpp"

#include "zirven/archive/blob.hpp"
#include "zirven/pack/pack.hpp"
#include "zirven/archive/zstd_frame.hpp"

#include <gtest/gtest.h>

namespace zirven_test {
namespace {

std::uint64_t trailer_of(const std::string& blob)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(blob[blob.size() - 8 + static_cast<std::size_t>(i)]);
    return value;
}

// The fields of a zstd frame header that matter to the launcher, read by
// hand from the format rather than through the library.
struct FrameHeader {
    bool checksum = false;
    bool single_segment = false;
    std::uint64_t window_size = 0;
};

FrameHeader frame_header(const std::string& frame)
{
    FrameHeader header;
    EXPECT_GE(frame.size(), 6u);
    EXPECT_EQ(frame.substr(0, 4), "\x28\xb5\x2f\xfd");
    auto descriptor = static_cast<unsigned char>(frame[4]);
    header.checksum = (descriptor & 0x04) != 0;
    header.single_segment = (descriptor & 0x20) != 0;
    if (!header.single_segment) {
        auto window = static_cast<unsigned char>(frame[5]);
        std::uint64_t base = 1ull << (10 + (window >> 3));
        header.window_size = base + base / 8 * (window & 7);
    }
    return header;
}

class AppBlob : public testing::Test {
protected:
    void SetUp() override
    {
        fs::path app = scratch / "app";
        make_sample_app(app);
        zirven::write_app_blob(zirven::collect_app_entries(app, SAMPLE_MAIN), sink);
        blob = sink.text;
        ASSERT_GT(blob.size(), 3u + 8u);
        frame = blob.substr(3, blob.size() - 3 - 8);
    }

    ScratchDir scratch;
    StringSink sink;
    std::string blob;
    std::string frame;
};

TEST_F(AppBlob, IsMagicFrameAndTrailerHoldingTheLengthBeforeIt)
{
    EXPECT_EQ(blob.substr(0, 3), "QZY");
    EXPECT_EQ(trailer_of(blob), blob.size() - 8);
}

TEST_F(AppBlob, FrameDecodesToTheEntryStreamWithTheTerminatorLast)
{
    EXPECT_EQ(decode_single_frame(bytes_of(frame)), sample_stream());
}

TEST_F(AppBlob, FrameCarriesAChecksumAndAWindowOfAtMostOneMebibyte)
{
    FrameHeader header = frame_header(frame);
    EXPECT_TRUE(header.checksum);
    // Streamed: the size is not known up front, so the window is declared.
    EXPECT_FALSE(header.single_segment);
    EXPECT_LE(header.window_size, 1ull << 20);
}

TEST(ZstdFrameWriter, StreamsLargeInputInOneFrameWithTheWindowKept)
{
    // More than a window of data that does not repeat within it, written in
    // pieces, as the writer sees files.
    StringSink sink;
    zirven::ZstdFrameWriter writer(sink, {1, 20, true});
    std::string piece(64 * 1024, '\0');
    std::string all;
    std::uint32_t state = 12345;
    for (int i = 0; i < 40; ++i) {
        for (char& c : piece) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 24);
        }
        writer.write(piece);
        all += piece;
    }
    writer.finish();
    EXPECT_EQ(frame_header(sink.text).window_size, 1ull << 20);
    EXPECT_EQ(decode_single_frame(bytes_of(sink.text)), all);
}

TEST(BlobWriter, TrailerCountsEverythingBeforeIt)
{
    for (std::size_t length : {0u, 1u, 300u}) {
        StringSink sink;
        zirven::BlobWriter writer(sink);
        writer.write(std::string(length, 'f'));
        writer.finish();
        ASSERT_EQ(sink.text.size(), 3 + length + 8);
        EXPECT_EQ(trailer_of(sink.text), 3 + length) << "frame of " << length;
    }
}

} // namespace
} // namespace zirven_test
