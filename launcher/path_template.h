// Path templates: literal characters and {TOKEN}s replaced by values from the
// environment, the process, the clock or a random source.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zirven/format.h>

// The built-in template that names a per-run extraction directory.
constexpr const char* EXTRACTION_DIR_TEMPLATE = zirven::DEFAULT_EXTRACT_TEMPLATE;

// A random identifier of {RANDOM} and its NUL.
constexpr size_t RANDOM_IDENTIFIER_SIZE = zirven::RANDOM_CHARACTERS + 1;

// Expands templ into output, whose size is capacity bytes (at least 1,
// terminating NUL included). Returns true with the whole expansion in output,
// false when a token is unknown, a value does not fit, HOME cannot be found or
// a nested template fails; output then holds the text expanded before the
// failing step. May set ZIRVEN_ONEFILE_START, ZIRVEN_ONEFILE_TIME_US and
// ZIRVEN_ONEFILE_RANDOM. Aborts when ZIRVEN_ONEFILE_PARENT is set to anything
// but decimal digits.
bool expand_path_template(char* output, const char* templ, size_t capacity);

// Writes RANDOM_CHARACTERS fresh random base64url characters and a NUL into identifier:
// from getrandom(2), else /dev/urandom, else a seed from the clock. Publishes
// nothing (the {RANDOM} token keeps its value in ZIRVEN_ONEFILE_RANDOM).
void new_random_identifier(char identifier[RANDOM_IDENTIFIER_SIZE]);

// True when templ holds a token whose value differs from run to run ({PID},
// {TIME_US}, {RANDOM}, {TIME}): it names a fresh directory for every run.
bool has_per_run_token(const char* templ);

// The bytes that the fallback generator derives from seed (0 counts as 1):
// eight steps of a 32-bit xorshift, byte k the low byte after step k + 1.
void fallback_random_bytes(uint32_t seed, unsigned char bytes[8]);

// Writes the 8 bytes as 11 base64url characters and a NUL into identifier.
void encode_random_identifier(const unsigned char bytes[8], char identifier[RANDOM_IDENTIFIER_SIZE]);

// Expands templ into extraction_dir. On failure writes "Error, couldn't
// runtime expand spec '<template>'." and aborts (abort_with_unexpanded_template).
void name_extraction_directory_from(const char* templ);
