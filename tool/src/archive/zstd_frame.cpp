// The decoder's error codes are in zstd's static-linking part of the
// interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "zirven/archive/zstd_frame.hpp"

#include "zirven/system/error.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace zirven {

namespace {

// Returns result, or throws Error "zstd: <what>: <error name>".
std::size_t check_zstd(std::size_t result, std::string_view what)
{
    if (ZSTD_isError(result))
        throw Error("zstd: " + std::string(what) + ": " + ZSTD_getErrorName(result));
    return result;
}

// The worker count that settings.threads asks for, at least one.
int compression_workers(const CompressionSettings& settings)
{
    // A positive setting is used as it stands; only the automatic count below is capped.
    if (settings.threads > 0)
        return settings.threads;
    // zstd refuses more workers than its own limit (200 or 256, by build)
    // rather than capping them: a machine with more cores gets 200.
    constexpr unsigned MOST_WORKERS = 200;
    // hardware_concurrency() may return 0 when it cannot tell, which becomes 1 here; 8 stays 8 and
    // 256 becomes 200.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, MOST_WORKERS));
}

} // namespace

ZstdFrameWriter::ZstdFrameWriter(ByteSink& out, const CompressionSettings& settings)
    : out_(out), context_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize())
{
    if (!context_)
        throw Error("zstd: cannot create a compression context");
    check_zstd(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, settings.level), "compression level");
    check_zstd(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_windowLog, settings.window_log), "window log");
    check_zstd(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum flag");
    check_zstd(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_nbWorkers, compression_workers(settings)),
               "worker threads");
}

void ZstdFrameWriter::write(std::span<const std::byte> bytes)
{
    if (finished_)
        throw Error("internal: write after the end of the zstd frame");
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    // One call may take only part of the input, or take it and put out nothing yet, so progress is
    // measured by input.pos. What the encoder holds back comes out in later calls or in finish().
    while (input.pos < input.size) {
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        check_zstd(ZSTD_compressStream2(context_.get(), &output, &input, ZSTD_e_continue), "compression");
        out_.write(std::span(buffer_.data(), output.pos));
    }
}

void ZstdFrameWriter::finish()
{
    if (finished_)
        return;
    ZSTD_inBuffer input{nullptr, 0, 0};
    std::size_t left = 0;
    // The result is a lower bound on what is still to be flushed, so the call repeats with an
    // emptied buffer until it is 0, when the frame is complete.
    do {
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        left = check_zstd(ZSTD_compressStream2(context_.get(), &output, &input, ZSTD_e_end), "end of frame");
        out_.write(std::span(buffer_.data(), output.pos));
    } while (left != 0);
    finished_ = true;
}

ZstdFrameReader::ZstdFrameReader(std::span<const std::byte> frame)
    : context_(ZSTD_createDCtx()), buffer_(ZSTD_DStreamOutSize()), input_{frame.data(), frame.size(), 0}
{
    if (!context_)
        throw Error("zstd: cannot create a decompression context");
}

// Copies from buffer_ and refills it whenever it is used up, so a result below wanted means that
// the frame has ended. Only bytes handed out here count in decoded_.
std::size_t ZstdFrameReader::read(std::byte* destination, std::size_t wanted)
{
    std::size_t done = 0;
    while (done < wanted) {
        if (pos_ == size_ && !fill())
            break;
        std::size_t n = std::min(wanted - done, size_ - pos_);
        std::memcpy(destination + done, buffer_.data() + pos_, n);
        pos_ += n;
        done += n;
    }
    decoded_ += done;
    return done;
}

// Decodes to the end of the frame and returns how many bytes read() had not handed out. Running to
// the end also makes the decoder check the frame's checksum, if it has one, which a caller that
// stops at the last expected byte might not reach.
std::uint64_t ZstdFrameReader::drain()
{
    std::uint64_t extra = size_ - pos_;
    pos_ = size_;
    while (fill()) {
        extra += size_;
        pos_ = size_;
    }
    return extra;
}

// Overwrites buffer_, so callers first use up or give up what it holds. True means at least one
// new byte; false means the frame has ended.
bool ZstdFrameReader::fill()
{
    pos_ = size_ = 0;
    while (!ended_) {
        // Used-up input alone does not prove truncation, since the decoder may still hold output
        // that did not fit last time.
        if (input_.pos == input_.size && !more_buffered_)
            throw BlobProblem("the zstd frame is truncated: its data ends before its last block does");
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
        if (ZSTD_isError(result)) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_checksum_wrong)
                throw BlobProblem("the frame's checksum does not match the decoded data: the blob is damaged");
            throw BlobProblem(std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(result));
        }
        // Zero means the frame is fully decoded and flushed; other results are only hints about
        // the next input size.
        ended_ = result == 0;
        // A full buffer may leave decoded bytes inside the decoder.
        more_buffered_ = output.pos == output.size;
        // A call may consume input, such as a header, without yielding data; the loop then goes
        // on.
        size_ = output.pos;
        if (size_ > 0)
            return true;
    }
    return false;
}

} // namespace zirven
