#include "support/blob_builder.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <zstd.h>

namespace zirven_test {

std::string compress_frame(const std::string& stream, bool checksum)
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    auto check = [](std::size_t result) {
        if (ZSTD_isError(result))
            throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(result));
        return result;
    };
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3));
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0));
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    std::size_t size = check(ZSTD_compress2(context.get(), frame.data(), frame.size(), stream.data(), stream.size()));
    frame.resize(size);
    return frame;
}

std::string wrap_blob(const std::string& frame)
{
    std::string blob = "QZY" + frame;
    const std::uint64_t length = blob.size();
    for (int i = 0; i < 8; ++i)
        blob += static_cast<char>((length >> (8 * i)) & 0xff);
    return blob;
}

std::string blob_of_stream(const std::string& stream, bool checksum)
{
    return wrap_blob(compress_frame(stream, checksum));
}

std::size_t find_blob(const std::string& file_bytes, const std::string& blob)
{
    std::size_t at = file_bytes.find(blob);
    if (at != std::string::npos && file_bytes.find(blob, at + 1) != std::string::npos)
        ADD_FAILURE() << "the blob is in the file twice";
    return at;
}

} // namespace zirven_test
