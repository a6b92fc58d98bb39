// One zstd frame: compressed as the bytes arrive, and decoded back on demand.
#pragma once

#include "zirven/archive/byte_sink.hpp"

#include <cstddef>
#include <cstdint>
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

// Serves the decoded stream of one frame, bytes on demand. Throws
// BlobProblem when the frame is damaged (its checksum included) or ends
// before its last block.
class ZstdFrameReader {
public:
    // frame must outlive the reader.
    explicit ZstdFrameReader(std::span<const std::byte> frame);

    // Copies up to wanted bytes; fewer only at the end of the frame.
    std::size_t read(std::byte* destination, std::size_t wanted);
    // Decodes whatever the frame still holds; returns how many bytes that was.
    std::uint64_t drain();

    std::uint64_t decoded() const noexcept { return decoded_; }
    // Frame bytes consumed; the whole frame once the end was reached.
    std::size_t consumed() const noexcept { return input_.pos; }

private:
    bool fill();

    DCtxPtr context_;
    std::vector<std::byte> buffer_;
    ZSTD_inBuffer input_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::uint64_t decoded_ = 0;
    bool ended_ = false;
    bool more_buffered_ = false;
};

} // namespace zirven
