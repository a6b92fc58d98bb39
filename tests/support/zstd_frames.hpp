// zstd frames made and read back with libzstd. Header only, on purpose: it
// compiles into each test program against the libzstd that the program links
// already, the launcher's static one or the tool's shared one (two builds of
// it in one program would share their symbols' names).
#pragma once

#include "support/blob_builder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zstd.h>

namespace zirven_test {

struct FrameOptions {
    int level = 3;
    bool checksum = true;
};

// One zstd frame holding stream.
inline std::string compress_frame(std::string_view stream, FrameOptions options = {})
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    auto check = [](std::size_t result) {
        if (ZSTD_isError(result))
            throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(result));
        return result;
    };
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level));
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0));
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    std::size_t size = check(ZSTD_compress2(context.get(), frame.data(), frame.size(), stream.data(), stream.size()));
    frame.resize(size);
    return frame;
}

// wrap_blob(compress_frame(stream)).
inline std::string blob_of_stream(std::string_view stream, bool checksum = true)
{
    return wrap_blob(compress_frame(stream, {.checksum = checksum}));
}

// The stream of one zstd frame, decoded; fails the test unless frame is
// exactly one complete frame.
inline std::string decode_single_frame(std::span<const std::byte> frame)
{
    std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(frame_size)) << ZSTD_getErrorName(frame_size);
    EXPECT_EQ(frame_size, frame.size()) << "anything but one whole frame";

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::string decoded;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    std::size_t left = 1;
    while (left != 0 && input.pos < input.size) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) {
            ADD_FAILURE() << "decoding: " << ZSTD_getErrorName(left);
            return decoded;
        }
        decoded.append(buffer.data(), output.pos);
    }
    EXPECT_EQ(left, 0u) << "frame ends early";
    return decoded;
}

} // namespace zirven_test
