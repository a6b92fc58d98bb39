// The stream reader: the decoded stream handed out in order through one
// window, whatever the sizes of the requests, and the decoding failures.
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_frameHeaderSize, to find blocks to damage
#include "state.h"
#include "payload_reader.h"
#include "support/launcher_state.hpp"
#include "support/zstd_frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <zstd.h>

namespace {

using testing::ExitedWithCode;
using zirven_test::wrap_blob;

// The launcher's own blobs carry a checksum by default; these do not, so
// that the end of a stream is the end of its last block.
std::string blob_of_stream(const std::string& stream)
{
    return zirven_test::blob_of_stream(stream, false);
}

std::string compress_frame(const std::string& stream)
{
    return zirven_test::compress_frame(stream, {.checksum = false});
}

constexpr size_t W = OUTPUT_WINDOW_SIZE;
const char* const BAD_DATA = "Error, couldn't decode attached data.\n";

// Bytes that tell their position and defeat most of the compression.
std::string patterned(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>((x & 0x0f) | ((i >> 12) & 0xf0));
    }
    return s;
}

// Text that compresses into many small blocks.
std::string repetitive(size_t size)
{
    std::string s;
    for (size_t line = 0; s.size() < size; ++line)
        s += "entry " + std::to_string(line % 977) + " of the stream\n";
    s.resize(size);
    return s;
}

class Reader : public testing::Test {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }

    void open(std::string blob)
    {
        blob_ = std::move(blob);
        open_payload_reader_over(reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size());
    }

    static std::string read(size_t count)
    {
        std::string bytes(count, '\0');
        read_payload_bytes(bytes.data(), count);
        return bytes;
    }

    std::string blob_;
};

TEST_F(Reader, FirstReadMakesTheFirstDecoderCall)
{
    std::string stream = patterned(3 * W);
    open(blob_of_stream(stream));
    EXPECT_EQ(launcher_state.input_window.pos, 0u);
    EXPECT_EQ(launcher_state.output_window.size, 0u);
    EXPECT_EQ(launcher_state.output_window.pos, 0u);

    unsigned char first = 0;
    read_payload_byte(&first);
    EXPECT_EQ(first, static_cast<unsigned char>(stream[0]));
    EXPECT_GT(launcher_state.input_window.pos, 0u);
    EXPECT_EQ(launcher_state.output_window.size, W);
    EXPECT_EQ(launcher_state.output_window.pos, 1u);
}

TEST_F(Reader, RequestsOfAnySizeGetTheStreamInOrder)
{
    const size_t total = 3 * W + 12345;
    struct Content {
        const char* name;
        std::string bytes;
    };
    const Content contents[] = {{"patterned", patterned(total)}, {"repetitive", repetitive(total)},
        {"zeros", std::string(total, '\0')}};
    // Request sizes in order; the last request takes whatever is left.
    const std::vector<std::vector<size_t>> plans = {
        {},
        {W, W, W},
        {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768},
        {7, W - 1, 3, 65537, W + 1, 1},
        {1, 1, W - 3, 1, 1, 1, W, 5},
    };
    for (const Content& content : contents) {
        for (size_t p = 0; p < plans.size(); ++p) {
            SCOPED_TRACE(std::string(content.name) + ", plan " + std::to_string(p));
            zirven_test::reset_launcher_state();
            open(blob_of_stream(content.bytes));
            std::string got;
            for (size_t count : plans[p])
                got += read(count);
            got += read(total - got.size());
            ASSERT_EQ(got.size(), total);
            EXPECT_TRUE(got == content.bytes) << "decoded bytes differ";
        }
    }
}

TEST_F(Reader, SingleByteReadsCrossWindowBoundaries)
{
    std::string stream = patterned(2 * W + 3);
    open(blob_of_stream(stream));
    std::string got;
    for (size_t i = 0; i < stream.size(); ++i) {
        unsigned char byte;
        read_payload_byte(&byte);
        got += static_cast<char>(byte);
    }
    EXPECT_TRUE(got == stream);
}

TEST_F(Reader, RequestLargerThanTheRestTakesTheRestThenRefills)
{
    std::string stream = patterned(2 * W + 100);
    open(blob_of_stream(stream));
    std::string got = read(W - 10);
    ASSERT_EQ(launcher_state.output_window.size - launcher_state.output_window.pos, 10u);
    got += read(32768);
    EXPECT_TRUE(got == stream.substr(0, W - 10 + 32768));
    EXPECT_EQ(launcher_state.output_window.size, W);
    EXPECT_EQ(launcher_state.output_window.pos, 32768u - 10u);
}

TEST_F(Reader, StreamThatEndsAtAWindowBoundaryIsReadWhole)
{
    for (size_t windows : {1, 2, 3}) {
        SCOPED_TRACE(windows);
        std::string stream = patterned(windows * W);
        zirven_test::reset_launcher_state();
        open(blob_of_stream(stream));
        std::string got;
        for (size_t i = 0; i < windows; ++i)
            got += read(W);
        EXPECT_TRUE(got == stream);
        zirven_test::reset_launcher_state();
        open(blob_of_stream(stream));
        EXPECT_TRUE(read(windows * W) == stream);
    }
}

TEST_F(Reader, RequestPastTheEndIsBadData)
{
    struct Case {
        size_t stream_size;
        size_t first; // read before the failing request
        size_t request;
        bool trailer = true;
    };
    const Case cases[] = {
        {100, 100, 1},
        {100, 90, 11},
        {100, 0, 101},
        {2 * W, 2 * W, 1},
        {2 * W, W, W + 1},
        {2 * W + 7, 0, 2 * W + 8},
        // Without a trailer the input runs out instead of failing to decode.
        {100, 100, 1, false},
        {2 * W, 2 * W, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream_size) + " bytes, " + std::to_string(c.first) + " read, then "
            + std::to_string(c.request) + (c.trailer ? "" : ", no trailer"));
        std::string stream = patterned(c.stream_size);
        std::string blob = blob_of_stream(stream);
        if (!c.trailer)
            blob.resize(blob.size() - 8);
        open(blob);
        if (c.first > 0) {
            ASSERT_TRUE(read(c.first) == stream.substr(0, c.first));
        }
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                read(c.request);
            },
            ExitedWithCode(2), testing::Eq(BAD_DATA));
        zirven_test::reset_launcher_state();
    }
}

// Offset of block number index of a frame.
size_t block_offset(const std::string& frame, int index)
{
    size_t offset = ZSTD_frameHeaderSize(frame.data(), frame.size());
    auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[at])); };
    for (int i = 0; i < index; ++i) {
        uint32_t header = byte(offset) | byte(offset + 1) << 8 | byte(offset + 2) << 16;
        bool rle = ((header >> 1) & 3) == 1;
        offset += 3 + (rle ? 1 : header >> 3);
    }
    return offset;
}

TEST_F(Reader, DamagedBlockIsBadDataAtTheLatestWhenTheReadReachesIt)
{
    std::string stream = repetitive(3 * W + 12345); // four blocks
    for (int damaged : {0, 2, 3}) {
        SCOPED_TRACE("damaged block " + std::to_string(damaged));
        std::string frame = compress_frame(stream);
        frame[block_offset(frame, damaged)] |= 0x06; // the reserved block type
        open(wrap_blob(frame));
        // Each block holds one window. The decoder looks one block ahead, so
        // the damage may show a window early, but what lies before that is
        // handed out, and no request gets across the damage.
        size_t intact = damaged > 0 ? (damaged - 1) * W : 0;
        if (intact > 0) {
            ASSERT_TRUE(read(intact) == stream.substr(0, intact));
        }
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                read(stream.size() - intact);
            },
            ExitedWithCode(2), testing::Eq(BAD_DATA));
        zirven_test::reset_launcher_state();
    }
}

// A frame without content size or checksum, declaring a window through its
// window descriptor, with one raw block holding "A".
std::string frame_with_window_descriptor(unsigned char descriptor)
{
    const unsigned char bytes[] = {0x28, 0xb5, 0x2f, 0xfd, 0x00, descriptor, 0x09, 0x00, 0x00, 'A'};
    return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

// The tool's frames do not tell their decoded size (it streams them). A
// short one that fits the window is decoded whole on the first read, one
// that outgrows it (zeros compress to almost nothing) goes on streaming from
// its start, and either way the reader serves the same bytes.
TEST_F(Reader, AShortFrameIsDecodedWholeUnlessItOutgrowsTheWindow)
{
    struct Case {
        const char* name;
        std::string stream;
        bool whole;
    };
    const Case cases[] = {{"half a window", repetitive(W / 2), true},
                          {"exactly a window", repetitive(W), true},
                          {"zeros of four windows", std::string(4 * W, '\0'), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zirven_test::reset_launcher_state();
        std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
        std::string frame(ZSTD_compressBound(c.stream.size()), '\0');
        ZSTD_outBuffer output{frame.data(), frame.size(), 0};
        ZSTD_inBuffer input{c.stream.data(), c.stream.size(), 0};
        ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue)));
        ASSERT_EQ(ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end), 0u);
        frame.resize(output.pos);
        ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        ASSERT_LE(frame.size(), W / 8);

        open(wrap_blob(frame));
        unsigned char first = 0;
        read_payload_byte(&first);
        EXPECT_EQ(launcher_state.input_window.pos == frame.size(), c.whole);
        EXPECT_EQ(std::string(1, static_cast<char>(first)) + read(c.stream.size() - 1), c.stream);
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                read(1);
            },
            ExitedWithCode(2), testing::Eq(BAD_DATA));
    }
}

TEST_F(Reader, FrameDeclaringAWindowAbove2To27IsBadData)
{
    open(wrap_blob(frame_with_window_descriptor(0x88))); // 2^27
    unsigned char byte = 0;
    read_payload_byte(&byte);
    EXPECT_EQ(byte, 'A');

    for (unsigned char descriptor : {0x89, 0x90}) { // 2^27 + 2^24, 2^28
        SCOPED_TRACE(static_cast<int>(descriptor));
        zirven_test::reset_launcher_state();
        open(wrap_blob(frame_with_window_descriptor(descriptor)));
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                read(1);
            },
            ExitedWithCode(2), testing::Eq(BAD_DATA));
    }
}

TEST_F(Reader, HeaderAndTrailerAreNotRead)
{
    std::string stream = patterned(W + 5);
    const std::string original = blob_of_stream(stream);
    struct Change {
        size_t offset; // from the end when from_end
        bool from_end;
        unsigned char value;
    };
    const Change changes[] = {{0, false, 'X'}, {1, false, 0}, {2, false, 'Z'}, {8, true, 0xff}, {1, true, 0x80}, {4, true, 0x00}};
    for (const Change& change : changes) {
        SCOPED_TRACE(std::to_string(change.offset) + (change.from_end ? " from the end" : ""));
        std::string blob = original;
        blob[change.from_end ? blob.size() - change.offset : change.offset] = static_cast<char>(change.value);
        zirven_test::reset_launcher_state();
        open(blob);
        EXPECT_TRUE(read(stream.size()) == stream);
    }
}

TEST_F(Reader, BlobWithoutAFrameIsBadData)
{
    for (size_t size = 0; size <= zirven::BLOB_FRAME_OFFSET; ++size) {
        SCOPED_TRACE(size);
        std::string blob(zirven::BLOB_MAGIC, zirven::BLOB_MAGIC + size);
        open(blob);
        EXPECT_EXIT(
            {
                zirven_test::keep_only_stdout();
                read(1);
            },
            ExitedWithCode(2), testing::Eq(BAD_DATA));
        zirven_test::reset_launcher_state();
    }
}

} // namespace
