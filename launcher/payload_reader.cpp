// The decoder's own memory functions (ZSTD_createDCtx_advanced).
#define ZSTD_STATIC_LINKING_ONLY
#include "payload_reader.h"

#include "page.h"
#include "report.h"
#include "state.h"
#include "payload_symbols.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <zstd.h>

namespace {

// Released in steps of this many bytes: one madvise per step, not per refill.
constexpr size_t RELEASE_STEP = 256 * 1024;
// Mapped ahead of the decoder in steps of this many bytes.
constexpr size_t MAP_AHEAD_STEP = 256 * 1024;
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14; older kernels refuse it with EINVAL
#endif

// The decoder would otherwise fault the blob's pages in one at a time (a few
// at once with the kernel's fault-around), and page faults are the dearest
// part of reading a mapping on virtual machines. One madvise maps the next
// step of pages, already in the page cache, before the decoder gets there.
// Where the kernel refuses it, the faults simply happen as before.
void map_input_ahead()
{
    LauncherState& s = launcher_state;
    if (s.input_mapped >= s.input_window.size || s.input_window.pos + MAP_AHEAD_STEP <= s.input_mapped)
        return;
    auto base = reinterpret_cast<uintptr_t>(s.input_window.src);
    size_t end = s.input_mapped + 2 * MAP_AHEAD_STEP;
    if (end > s.input_window.size)
        end = s.input_window.size;
    PageSpan pages = pages_touching(base + s.input_mapped, base + end, system_page_size());
    if (pages.to <= pages.from
        || madvise(reinterpret_cast<void*>(pages.from), pages.to - pages.from, MADV_POPULATE_READ) != 0)
        s.input_mapped = SIZE_MAX; // not supported here: fault as usual
    else
        s.input_mapped = end;
}

// The blob lies in a private file mapping: every page that the decoder has
// read stays resident until the process ends, so a large payload would keep
// its whole compressed size in memory. Pages wholly behind the decoder are
// dropped instead; they are never read again.
void release_consumed_input()
{
    LauncherState& s = launcher_state;
    if (s.input_window.pos - s.input_released < RELEASE_STEP)
        return;
    auto base = reinterpret_cast<uintptr_t>(s.input_window.src);
    PageSpan pages = pages_inside(base + s.input_released, base + s.input_window.pos, system_page_size());
    if (pages.to > pages.from) {
        madvise(reinterpret_cast<void*>(pages.from), pages.to - pages.from, MADV_DONTNEED);
        s.input_released = pages.to - base; // the partly read page goes next time
    }
}

// The decoder's memory, and the window it decodes into, come straight from
// mmap rather than the C library's heap: a start that unpacks then never sets
// up the heap's region of its own, whose page tables cost more than these few
// large mappings. Each block starts with its mapped size.
constexpr size_t MAPPED_HEADER = 16; // keeps the decoder's blocks 16-byte aligned

void* map_decoder_memory(void*, size_t size)
{
    if (size > SIZE_MAX - MAPPED_HEADER)
        return nullptr;
    const size_t mapped = size + MAPPED_HEADER;
    void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    *static_cast<size_t*>(block) = mapped;
    return static_cast<unsigned char*>(block) + MAPPED_HEADER;
}

void unmap_decoder_memory(void*, void* address)
{
    if (address == nullptr)
        return;
    void* block = static_cast<unsigned char*>(address) - MAPPED_HEADER;
    munmap(block, *static_cast<size_t*>(block));
}

} // namespace

void open_payload_reader()
{
    open_payload_reader_over(zirven_payload_blob, zirven_payload_size);
    launcher_state.release_input = true;
    map_input_ahead();
}

void open_payload_reader_over(const unsigned char* blob, uint64_t blob_size)
{
    LauncherState& s = launcher_state;
    void* window = map_decoder_memory(nullptr, OUTPUT_WINDOW_SIZE);
    if (window == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    s.decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{map_decoder_memory, unmap_decoder_memory, nullptr});
    if (s.decoder == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    // A hand-made blob may be shorter than its header; it then gives the
    // decoder nothing rather than a length that wraps around.
    uint64_t frame_size = blob_size > zirven::BLOB_FRAME_OFFSET ? blob_size - zirven::BLOB_FRAME_OFFSET : 0;
    s.input_window = ZSTD_inBuffer{blob + (frame_size > 0 ? zirven::BLOB_FRAME_OFFSET : 0), frame_size, 0};
    s.output_window = ZSTD_outBuffer{window, 0, 0};
    s.output_window_filled = false;
}

namespace {

// A frame this short is first decoded whole: most such frames fit the
// window, whether or not the header tells their decoded size.
constexpr size_t WHOLE_FRAME_TRY = OUTPUT_WINDOW_SIZE / 8;

// Decodes the whole frame into the empty output window in one call, when it
// fits there: the streaming decoder would first decode into a buffer of the
// frame's window size (a megabyte or more) and copy from there, whose pages
// a small payload pays for with as many page faults as it has decoded pages.
// Returns whether it did; when not, the decoder is as it was, and the input
// untouched. Any error leaves the frame to the streaming decoder, which
// reports it as it always has.
bool decode_whole_frame()
{
    LauncherState& s = launcher_state;
    // Only a short input is looked at: finding the end of a frame reads
    // every block's header, which would map all of a large payload at once,
    // where the reader keeps only a window of it mapped.
    if (s.input_window.pos != 0 || s.output_window_filled || s.input_window.size > WHOLE_FRAME_TRY)
        return false;
    // The blob's trailer follows the frame.
    const size_t frame = ZSTD_findFrameCompressedSize(s.input_window.src, s.input_window.size);
    if (ZSTD_isError(frame))
        return false;
    // A frame that declares a window the streaming decoder refuses stays
    // refused: decoded whole, it would need no window at all.
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, s.input_window.src, frame) != 0 || header.frameType != ZSTD_frame ||
        header.windowSize > (1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT))
        return false;
    const unsigned long long decoded = header.frameContentSize;
    if (decoded != ZSTD_CONTENTSIZE_UNKNOWN && decoded > OUTPUT_WINDOW_SIZE)
        return false;
    const size_t result =
        ZSTD_decompressDCtx(s.decoder, s.output_window.dst, OUTPUT_WINDOW_SIZE, s.input_window.src, frame);
    if (ZSTD_isError(result)) {
        ZSTD_DCtx_reset(s.decoder, ZSTD_reset_session_only);
        return false;
    }
    s.input_window.pos = frame;
    s.output_window.pos = result;
    return true;
}

// Decodes the next bytes into the empty output window. A decoder that
// filled the whole window last time may still hold decoded bytes, so it gets
// another call even when all input is consumed, whichever call of the reader
// comes next.
void refill_output_window()
{
    LauncherState& s = launcher_state;
    if (s.input_window.pos >= s.input_window.size && !s.output_window_filled)
        exit_with_message(MESSAGE_BAD_DATA);
    s.output_window.size = OUTPUT_WINDOW_SIZE;
    s.output_window.pos = 0;
    const bool whole = decode_whole_frame();
    size_t result = whole ? 0 : ZSTD_decompressStream(s.decoder, &s.output_window, &s.input_window);
    if (ZSTD_isError(result))
        exit_with_message(MESSAGE_BAD_DATA);
    if (s.release_input) {
        release_consumed_input();
        map_input_ahead();
    }
    size_t produced = s.output_window.pos;
    s.output_window.size = produced;
    s.output_window.pos = 0;
    // A frame decoded whole leaves nothing in the decoder; what follows it
    // is the streaming decoder's, as before.
    s.output_window_filled = !whole && produced == OUTPUT_WINDOW_SIZE;
}

} // namespace

void read_payload_bytes(void* destination, size_t count)
{
    LauncherState& s = launcher_state;
    auto* out = static_cast<unsigned char*>(destination);
    while (count > 0) {
        size_t available = s.output_window.size - s.output_window.pos;
        if (available == 0) {
            refill_output_window();
            continue;
        }
        size_t n = available < count ? available : count;
        memcpy(out, static_cast<const unsigned char*>(s.output_window.dst) + s.output_window.pos, n);
        s.output_window.pos += n;
        out += n;
        count -= n;
    }
}

size_t take_payload_bytes(const unsigned char** data, size_t max)
{
    LauncherState& s = launcher_state;
    while (s.output_window.size == s.output_window.pos)
        refill_output_window();
    size_t available = s.output_window.size - s.output_window.pos;
    size_t n = available < max ? available : max;
    *data = static_cast<const unsigned char*>(s.output_window.dst) + s.output_window.pos;
    s.output_window.pos += n;
    return n;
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
    unmap_decoder_memory(nullptr, s.output_window.dst);
    s.output_window = ZSTD_outBuffer{nullptr, 0, 0};
}
