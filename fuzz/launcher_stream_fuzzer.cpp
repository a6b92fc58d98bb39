// The launcher's entry reading and extraction, fed arbitrary decoded entry
// streams: each input is compressed here into one frame and wrapped as a
// blob, so that the fuzzer works on names, flags, sizes and contents rather
// than on zstd's framing.
#include "launcher_harness.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <zstd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ZSTD_CCtx* compressor = ZSTD_createCCtx();
    static std::vector<unsigned char> blob;
    blob.resize(3 + ZSTD_compressBound(size));
    memcpy(blob.data(), "QZY", 3);
    size_t frame = ZSTD_compressCCtx(compressor, blob.data() + 3, blob.size() - 3, data, size, 1);
    if (ZSTD_isError(frame))
        abort();
    blob.resize(3 + frame);
    zirven_fuzz::extract_blob(blob.data(), blob.size());
    return 0;
}
