// The on-disk formats that the launcher reads and the zirven tool writes,
// and the names and rules of what a launcher makes on disk, defined once
// for both: constants, and constexpr functions that need nothing else (the
// staging suffix, an executable entry's mode, and checks of the constants
// as the programs compile). The launcher compiles this without any C++
// library.
//
// A packed file is an ELF executable whose section PAYLOAD_SECTION_NAME holds
// the blob's length (PAYLOAD_LENGTH_SIZE bytes, unsigned little-endian), then
// the blob:
//
//   blob    = BLOB_MAGIC, one zstd frame, trailer
//   trailer = the length of everything before it (BLOB_TRAILER_SIZE bytes,
//             unsigned little-endian)
//
// The launcher reads none of the framing: it hands the decoder everything
// from BLOB_FRAME_OFFSET on. The frame decodes to the entry stream:
//
//   entry   = name NUL, flags, (flags & ENTRY_SYMLINK ? target NUL
//                                                     : size (8 bytes LE), content)
//   stream  = entry..., NUL   (a lone NUL where the next name would start)
//
// The first entry is the program that the launcher runs.
#pragma once

// What the launcher's assembly (payload.S.in) reserves: macros, because the
// assembler includes this header too and sees nothing past them.
#define ZIRVEN_SETTINGS_SIZE 12352

#ifndef __ASSEMBLER__

#include <stddef.h>
#include <stdint.h>

namespace zirven {

// --- The payload section of a packed file -------------------------------------

// Its name; the launcher's assembly (payload.S.in) and linker script
// (payload.ld) spell it too, and cannot include this header.
inline constexpr const char* PAYLOAD_SECTION_NAME = ".zirven.payload";
inline constexpr size_t PAYLOAD_LENGTH_SIZE = 8;

// --- The blob -------------------------------------------------------------------

inline constexpr char BLOB_MAGIC[] = {'Q', 'Z', 'Y'};
inline constexpr size_t BLOB_FRAME_OFFSET = sizeof BLOB_MAGIC;
inline constexpr size_t BLOB_TRAILER_SIZE = 8;

// --- The entry stream -----------------------------------------------------------

inline constexpr uint8_t ENTRY_EXECUTABLE = 0x01;
inline constexpr uint8_t ENTRY_SYMLINK = 0x02;
// A name or a link target has at most this many bytes before its NUL.
inline constexpr size_t ENTRY_TEXT_MAX = 1023;
inline constexpr size_t ENTRY_SIZE_FIELD = 8;

// --- Paths ---------------------------------------------------------------------

// The kernel's limit on a path, its NUL included (PATH_MAX): the launcher
// refuses, never cuts, a longer one.
inline constexpr size_t PATH_SIZE_MAX = 4096;

// --- The launcher's settings ---------------------------------------------------

// A section of SETTINGS_SIZE bytes, all zero in a template launcher, which
// the tool fills in when it packs. Two NUL-terminated texts at fixed places:
//   the extraction directory's template (empty: the built-in per-run one),
//   the first entry's name (empty: unknown; a cached template needs it),
// then a field of flags (SETTINGS_FLAG_*) and the blob's digest, then the
// start command's fixed arguments, a bundle's environment and its filled
// entries. Launchers made before the flags existed have a section of
// SETTINGS_FLAGS_OFFSET bytes: no flags; those made before the start
// arguments, one of SETTINGS_ARGUMENTS_OFFSET bytes; those made before the
// environment, one of SETTINGS_ENVIRONMENT_OFFSET bytes.
inline constexpr const char* SETTINGS_SECTION_NAME = ".zirven.settings";
inline constexpr size_t SETTINGS_TEMPLATE_OFFSET = 0;
inline constexpr size_t SETTINGS_TEMPLATE_SIZE = 1024; // at most 1023 bytes and the NUL
inline constexpr size_t SETTINGS_MAIN_OFFSET = 1024;
inline constexpr size_t SETTINGS_MAIN_SIZE = ENTRY_TEXT_MAX + 1;
inline constexpr size_t SETTINGS_FLAGS_OFFSET = 2048;
inline constexpr size_t SETTINGS_FLAGS_SIZE = 64;
inline constexpr size_t SETTINGS_SIZE = ZIRVEN_SETTINGS_SIZE;
static_assert(SETTINGS_MAIN_OFFSET + SETTINGS_MAIN_SIZE == SETTINGS_FLAGS_OFFSET, "the flags follow the texts");
// The flags field: the flags in its first byte; at SETTINGS_DIGEST_OFFSET the
// blob's digest (SETTINGS_DIGEST_SIZE bytes, unsigned little-endian), written
// with a cached template (zero: unknown); the rest zero. A cached copy's mark
// holds the digest as CACHE_DIGEST_DIGITS lower-case hexadecimal digits, so
// that a copy of another payload under the same name is never run.
inline constexpr size_t SETTINGS_DIGEST_OFFSET = SETTINGS_FLAGS_OFFSET + 8;
inline constexpr size_t SETTINGS_DIGEST_SIZE = 8;
// The start command: a count (2 bytes, unsigned little-endian), then that
// many NUL-terminated arguments, within the field. The program gets them
// after its argv[0] and before the caller's arguments, every
// START_DIRECTORY_TOKEN in them replaced by the directory that the program
// runs from (the extraction directory, or a cached copy's final one).
inline constexpr size_t SETTINGS_ARGUMENTS_OFFSET = 2112;
inline constexpr size_t SETTINGS_ARGUMENTS_SIZE = 4096;
inline constexpr size_t SETTINGS_ARGUMENTS_COUNT_SIZE = 2;
inline constexpr const char* START_DIRECTORY_TOKEN = "{BUNDLE}";
static_assert(SETTINGS_FLAGS_OFFSET + SETTINGS_FLAGS_SIZE == SETTINGS_ARGUMENTS_OFFSET, "the arguments follow the flags");
// A bundle's environment, in the same form as the start command (a count,
// then NUL-terminated texts): each text is "NAME=value", and the launcher
// sets NAME to value with every START_DIRECTORY_TOKEN in it replaced, before
// the program starts. The names are the private ones that the tool gave the
// bundled copies of libraries in place of the variables they read to find
// their plugins and data, so the machine's programs never read them.
inline constexpr size_t SETTINGS_ENVIRONMENT_OFFSET = 6208;
inline constexpr size_t SETTINGS_ENVIRONMENT_SIZE = 4096;
// Entries whose text names the extraction directory, in the same form: the
// names of regular files of at most FILLED_FILE_MAX bytes (cache files that
// list plugins by absolute path) in which the launcher replaces every
// START_DIRECTORY_TOKEN as it writes them.
inline constexpr size_t SETTINGS_FILLED_OFFSET = 10304;
inline constexpr size_t SETTINGS_FILLED_SIZE = 2048;
inline constexpr size_t FILLED_FILE_MAX = 65536;
// Every text list begins with a count of this many bytes.
inline constexpr size_t SETTINGS_LIST_COUNT_SIZE = SETTINGS_ARGUMENTS_COUNT_SIZE;
static_assert(SETTINGS_ARGUMENTS_OFFSET + SETTINGS_ARGUMENTS_SIZE == SETTINGS_ENVIRONMENT_OFFSET,
              "the environment follows the arguments");
static_assert(SETTINGS_ENVIRONMENT_OFFSET + SETTINGS_ENVIRONMENT_SIZE == SETTINGS_FILLED_OFFSET,
              "the filled entries follow the environment");
static_assert(SETTINGS_FILLED_OFFSET + SETTINGS_FILLED_SIZE == SETTINGS_SIZE, "the settings fill their section");
// The program gets its own path in the extraction directory as argv[0],
// rather than the packed file's.
inline constexpr uint8_t SETTINGS_FLAG_ARGV0_ENTRY = 0x01;
// The bundle carries glibc's gconv modules in BUNDLE_GCONV_DIR: the launcher
// sets BUNDLE_GCONV_VARIABLE to that directory in the extraction directory.
// The bundled libc reads that variable where the machine's reads GCONV_PATH
// (the tool renames it inside the bundled copy), so a machine program that
// the bundled one starts never gets the bundle's modules.
inline constexpr uint8_t SETTINGS_FLAG_GCONV = 0x02;
inline constexpr const char* BUNDLE_GCONV_DIR = "lib/gconv";
inline constexpr const char* BUNDLE_GCONV_VARIABLE = "ZIRVEN_GCV";

// --- Paths redirected into a bundle ---------------------------------------------

// A bundle that carries trees at the absolute paths compiled into its
// objects (plugins, helper programs, data: "/usr/lib/git-core" inside the
// bundle as "usr/lib/git-core") has every executable need
// REDIRECT_LIBRARY_ENTRY first. That library defines the C library's path
// functions (open, stat, opendir, dlopen, execve, ...) before the C
// library does, and hands each a path that the table names, or one below
// such a path, as the same path inside the directory the bundle runs from,
// which it learns from its own place in it. Machine programs never load it.
//
// The table, REDIRECT_TABLE_ENTRY: the carried absolute paths, each plain
// (no "//", no "." or ".." component, no '/' at its end, never "/") and
// followed by '\n', at most REDIRECT_TABLE_MAX bytes in all. A path after
// REDIRECT_FALLBACK_MARK is led into the bundle only where the machine has
// nothing at that path (the shell that a program starts is the machine's,
// and the bundle's only in a root without one).
inline constexpr const char* REDIRECT_LIBRARY_NAME = "libzirven-redirect.so";
inline constexpr const char* REDIRECT_LIBRARY_ENTRY = "lib/libzirven-redirect.so";
inline constexpr const char* REDIRECT_TABLE_ENTRY = "lib/zirven-redirect.paths";
inline constexpr size_t REDIRECT_TABLE_MAX = 65536;
inline constexpr char REDIRECT_FALLBACK_MARK = '?';
// A bundle's loader renames LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT in its
// environment before it reads them: their first two letters become these
// ("ZV_PRELOAD=..."). The same instructions give them their own names back
// at the program's entry, once the loader is done.
inline constexpr char LOADER_VARIABLE_PRIVATE_PREFIX[] = {'Z', 'V'};
// The blob is a bundle with its own loader: every executable entry that is
// an ELF file whose PT_INTERP segment holds a relative name is a slot. Its
// packed text is the bundled loader's name relative to the extraction
// directory, padded with NULs to the segment's end; the launcher writes
// "<directory>/<name>" into it once the file is written (the directory being
// the final one of a cached copy), so that the kernel starts the program
// with the bundled loader.
inline constexpr uint8_t SETTINGS_FLAG_LOADER_SLOTS = 0x04;
// The room that the tool reserves for a slot in every bundled executable, its
// NUL included, and the largest interpreter segment that the launcher takes
// for one: the kernel's own bound on PT_INTERP (PATH_MAX), so that any
// extraction path that fits a path fits a slot.
inline constexpr size_t LOADER_SLOT_SIZE = PATH_SIZE_MAX;

// --- The directories that a launcher makes ----------------------------------------
//
// zirven clean removes only directories of these forms, so the launcher's
// names and the tool's matching must come from here.
//
// A per-run directory of the built-in template:
//   RUN_DIRECTORY_PREFIX, the launcher's pid, '_', TIME_US_DIGITS decimal
//   digits, '_', RANDOM_CHARACTERS base64url characters.
#define ZIRVEN_RUN_DIRECTORY_PREFIX "onefile_"
inline constexpr const char* RUN_DIRECTORY_PREFIX = ZIRVEN_RUN_DIRECTORY_PREFIX;
inline constexpr size_t TIME_US_DIGITS = 6;    // {TIME_US}: the microseconds of the time of day
inline constexpr size_t RANDOM_CHARACTERS = 11; // {RANDOM}: 64 random bits in base64url
// The characters of base64url (RFC 4648), each standing for its index: those
// of {RANDOM} and of a staging directory's random part.
inline constexpr char BASE64URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof BASE64URL_ALPHABET == 64 + 1, "64 characters and the NUL");
// The built-in template: a fresh directory per run, removed afterwards; a
// bundle's goes below its per-user directory (USER_RUN_DIRECTORY_PREFIX).
#define ZIRVEN_RUN_DIRECTORY_NAME ZIRVEN_RUN_DIRECTORY_PREFIX "{PID}_{TIME_US}_{RANDOM}"
inline constexpr const char* RUN_DIRECTORY_NAME_TEMPLATE = ZIRVEN_RUN_DIRECTORY_NAME;
inline constexpr const char* DEFAULT_EXTRACT_TEMPLATE = "{TEMP}/" ZIRVEN_RUN_DIRECTORY_NAME;
// A cached copy of --cache: "<output name>-" and CACHE_DIGEST_DIGITS
// lower-case hexadecimal digits of the blob's digest. Its first run unpacks
// beside it into "<copy name>" STAGING_MARK "<pid>-<RANDOM_CHARACTERS
// base64url characters>" and renames that into place.
inline constexpr size_t CACHE_DIGEST_DIGITS = 16;
inline constexpr char STAGING_MARK[] = ".staging-";
// The longest staging suffix: STAGING_MARK, a pid (a positive int: 10 digits
// at most), '-' and RANDOM_CHARACTERS characters.
inline constexpr size_t STAGING_SUFFIX_MAX = sizeof STAGING_MARK - 1 + 10 + 1 + RANDOM_CHARACTERS;
// Writes the staging suffix of the launcher with pid (positive) and the
// RANDOM_CHARACTERS characters at random, and a NUL, into suffix (room for
// STAGING_SUFFIX_MAX + 1 bytes); returns its length. The name is the copy's
// name followed by it.
constexpr size_t write_staging_suffix(char* suffix, unsigned pid, const char* random)
{
    size_t length = 0;
    for (size_t i = 0; i < sizeof STAGING_MARK - 1; ++i)
        suffix[length++] = STAGING_MARK[i];
    char digits[10] = {};
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0 && count < sizeof digits);
    while (count > 0)
        suffix[length++] = digits[--count];
    suffix[length++] = '-';
    for (size_t i = 0; i < RANDOM_CHARACTERS; ++i)
        suffix[length++] = random[i];
    suffix[length] = '\0';
    return length;
}
// --cache's copies live in this directory below {CACHE_DIR}: the cached
// template's default and zirven clean --cache's default place.
inline constexpr const char* CACHE_SUBDIRECTORY = "zirven";
// A regular file that the launcher makes in a cached copy's staging
// directory before it writes any entry, so that the copy carries it under
// its final name too. zirven clean --cache removes only directories that
// carry it (the user's own, a regular file): a directory of the user's whose
// name merely looks like a copy's is never taken for one.
inline constexpr const char* CACHED_COPY_MARK = ".zirven-copy";
// A bundle's per-run directories live below one directory per user in the
// temporary directory, "{TEMP}/" USER_RUN_DIRECTORY_PREFIX "<uid in
// decimal>", mode 0700 and the user's own: its programs keep naming their
// directory (loader slots, gconv modules, $ORIGIN) after the launcher removed
// it, and only the user can make that name again there. The launcher makes
// it, never removes it, and refuses to run below one that fails the cached
// mode's ownership rule.
inline constexpr const char* USER_RUN_DIRECTORY_PREFIX = "zirven-";
// The ownership rule, which the launcher follows on the way to a cached
// copy or a per-user directory and the tool on the way to what it trusts,
// never takes an object on FUSE: the daemon of whoever mounted it answers
// for the owners and modes that stat reports. This is statfs's f_type of
// every FUSE mount (FUSE_SUPER_MAGIC, which <linux/magic.h> lacks).
inline constexpr unsigned long FUSE_FILE_SYSTEM_MAGIC = 0x65735546;

// --- What the launcher does with an executable entry --------------------------

// The mode of an executable entry's file made with mode: owner execute
// always, others execute when the group may read (under umask 022: 0745).
constexpr unsigned executable_mode(unsigned mode)
{
    return mode | 0100 | ((mode & 0040) != 0 ? 0001 : 0);
}

// --- The path-template language ------------------------------------------------

// Tokens whose value differs from run to run. A template with none of them
// names the same directory every time: a cached template.
inline constexpr const char* PER_RUN_TOKENS[] = {"PID", "TIME_US", "RANDOM", "TIME"};
// Every token of the template language, matched regardless of letter case.
// The launcher's expansion lists its tokens in this order and checks, as it
// compiles, that they are these; the tool checks templates against them.
inline constexpr const char* TEMPLATE_TOKENS[] = {"TEMP",      "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID",
                                                  "HOME",      "CACHE_DIR", "RANDOM",     "TIME_US",     "TIME"};
inline constexpr size_t TEMPLATE_TOKEN_COUNT = sizeof TEMPLATE_TOKENS / sizeof TEMPLATE_TOKENS[0];

// Two texts alike, byte for byte: for checks as the programs compile.
constexpr bool same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool per_run_tokens_are_template_tokens()
{
    for (const char* per_run : PER_RUN_TOKENS) {
        bool found = false;
        for (const char* token : TEMPLATE_TOKENS)
            found = found || same_text(per_run, token);
        if (!found)
            return false;
    }
    return true;
}
static_assert(per_run_tokens_are_template_tokens(), "every per-run token is a token of the language");

// --- What the launcher's decoder accepts -------------------------------------

// The decoder keeps zstd's default limit: frames whose window is larger are
// refused as damaged data.
inline constexpr int DECODER_WINDOW_LOG_MAX = 27;
// Decoded bytes are served from an output window of this many bytes; a
// stream whose length is a multiple of it is the decoder's boundary case.
inline constexpr size_t DECODER_OUTPUT_WINDOW = 131072;

} // namespace zirven

#endif // __ASSEMBLER__
