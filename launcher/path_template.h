// Path templates: literal characters and {TOKEN}s replaced by values from the
// environment, the process, the clock or a random source.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expands templ into output, whose size is capacity bytes (at least 1,
// terminating NUL included). Returns true with the whole expansion in output,
// false when a token is unknown, a value does not fit, HOME cannot be found or
// a nested template fails; output then holds the text expanded before the
// failing step. May set ZIRVEN_ONEFILE_START, ZIRVEN_ONEFILE_TIME_US and
// ZIRVEN_ONEFILE_RANDOM. Aborts when ZIRVEN_ONEFILE_PARENT is set to anything
// but decimal digits.
bool expand_path_template(char* output, const char* templ, size_t capacity);

// The bytes that the fallback generator derives from seed (0 counts as 1):
// eight steps of a 32-bit xorshift, byte k the low byte after step k + 1.
void fallback_random_bytes(uint32_t seed, unsigned char bytes[8]);

// Writes the 8 bytes as 11 base64url characters and a NUL into identifier.
void encode_random_identifier(const unsigned char bytes[8], char identifier[12]);
