// The payload reader: a zstd decoder over the blob that hands out the decoded
// entry stream in order, through one window of OUTPUT_WINDOW_SIZE bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Allocates the window, creates the decoder and points it at the embedded
// blob. Ends the process with "Error, couldn't allocate memory." on failure.
void open_payload_reader();

// The same over any blob of blob_size bytes, which must stay readable until
// the reader is closed. A blob shorter than its 3-byte header gives the
// decoder no input.
void open_payload_reader_over(const unsigned char* blob, uint64_t blob_size);

// Copies the next count (>= 1) decoded bytes into destination, which has room
// for them. Never returns short: a damaged frame, or a stream that ends
// before count bytes, ends the process with "Error, couldn't decode attached data.".
void read_payload_bytes(void* destination, size_t count);

// Hands out the next decoded bytes where they lie, in the decoder's window,
// without a copy: sets *data to them and returns how many (1 to max, max >= 1).
// They stay valid until the next call of any reader function. Ends the
// process like read_payload_bytes when the stream ends or is damaged.
size_t take_payload_bytes(const unsigned char** data, size_t max);

// read_payload_bytes for exactly one byte.
void read_payload_byte(unsigned char* destination);

// Frees the decoder, then the window.
void close_payload_reader();
