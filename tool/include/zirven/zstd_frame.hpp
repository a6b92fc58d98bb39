// One zstd frame, compressed as the bytes arrive.
#pragma once

#include "zirven/byte_sink.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>
#include <zstd.h>

namespace zirven {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

struct CompressionSettings {
    int level = 19;
    // Base-2 logarithm of the window, 1 MiB by default. The launcher's
    // decoder accepts windows up to 2^DECODER_WINDOW_LOG_MAX (zirven/format.h);
    // a frame asking for more would not decode there.
    int window_log = 20;
    bool checksum = true;
    // Compression threads; 0 means one per core. Never fewer than one
    // worker: zstd's output is the same for every worker count from one up,
    // but the single-threaded encoder cuts its blocks differently.
    int threads = 0;
};

class ZstdFrameWriter final : public ByteSink {
public:
    explicit ZstdFrameWriter(ByteSink& out, const CompressionSettings& settings = {});

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override;
    // Ends the frame (with its checksum) and flushes everything to out.
    void finish();

private:
    ByteSink& out_;
    CCtxPtr context_;
    std::vector<std::byte> buffer_;
    bool finished_ = false;
};

} // namespace zirven
