#include "payload/reader.h"

#include "launcher/report.h"
#include "launcher/state.h"
#include "payload/blob.h"

#include <cstdlib>
#include <cstring>

void open_payload_reader()
{
    open_payload_reader_over(zirven_payload_blob, zirven_payload_size);
}

void open_payload_reader_over(const unsigned char* blob, uint64_t blob_size)
{
    LauncherState& s = launcher_state;
    void* window = malloc(OUTPUT_WINDOW_SIZE);
    if (window == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    s.decoder = ZSTD_createDCtx();
    if (s.decoder == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    // A hand-made blob may be shorter than its header; it then gives the
    // decoder nothing rather than a length that wraps around.
    uint64_t frame_size = blob_size > BLOB_FRAME_OFFSET ? blob_size - BLOB_FRAME_OFFSET : 0;
    s.input_window = ZSTD_inBuffer{blob + (frame_size > 0 ? BLOB_FRAME_OFFSET : 0), frame_size, 0};
    s.output_window = ZSTD_outBuffer{window, 0, 0};
}

void read_payload_bytes(void* destination, size_t count)
{
    LauncherState& s = launcher_state;
    auto* out = static_cast<unsigned char*>(destination);
    // A decoder that filled the whole window may still hold decoded bytes,
    // so it gets another call even when all input is consumed.
    bool window_filled = false;
    while (count > 0) {
        size_t available = s.output_window.size - s.output_window.pos;
        if (available > 0) {
            size_t n = available < count ? available : count;
            memcpy(out, static_cast<const unsigned char*>(s.output_window.dst) + s.output_window.pos, n);
            s.output_window.pos += n;
            out += n;
            count -= n;
            continue;
        }
        if (s.input_window.pos >= s.input_window.size && !window_filled)
            exit_with_message(MESSAGE_BAD_DATA);
        s.output_window.size = OUTPUT_WINDOW_SIZE;
        s.output_window.pos = 0;
        size_t result = ZSTD_decompressStream(s.decoder, &s.output_window, &s.input_window);
        if (ZSTD_isError(result))
            exit_with_message(MESSAGE_BAD_DATA);
        size_t produced = s.output_window.pos;
        window_filled = produced == OUTPUT_WINDOW_SIZE;
        s.output_window.size = produced;
        s.output_window.pos = 0;
    }
}

void read_payload_byte(unsigned char* destination)
{
    // The common case, a byte left in the window, spares the general loop.
    LauncherState& s = launcher_state;
    if (s.output_window.pos < s.output_window.size) {
        *destination = static_cast<const unsigned char*>(s.output_window.dst)[s.output_window.pos++];
        return;
    }
    read_payload_bytes(destination, 1);
}

void close_payload_reader()
{
    LauncherState& s = launcher_state;
    ZSTD_freeDCtx(s.decoder);
    s.decoder = nullptr;
    free(s.output_window.dst);
    s.output_window = ZSTD_outBuffer{nullptr, 0, 0};
}
