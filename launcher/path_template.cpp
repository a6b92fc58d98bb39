#include "path_template.h"

#include "clock.h"
#include "environment.h"
#include "own_path.h"
#include "report.h"
#include "retry.h"
#include "state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zirven/format.h>

namespace {

constexpr size_t TOKEN_NAME_SIZE = 1024;

// The one output that a template and the templates nested in it append to.
struct Output {
    char* start;
    size_t capacity;
    size_t length; // bytes written so far; start[length] is the NUL
};

// Appends text[0, n) when n characters and a NUL fit into the room left.
bool append(Output& out, const char* text, size_t n)
{
    if (n + 1 > out.capacity - out.length)
        return false;
    memcpy(out.start + out.length, text, n);
    out.length += n;
    out.start[out.length] = '\0';
    return true;
}

bool append(Output& out, const char* text) { return append(out, text, strlen(text)); }

// Path tokens drop every '/' that ends the output, never going before its start.
void strip_trailing_slashes(Output& out)
{
    while (out.length > 0 && out.start[out.length - 1] == '/')
        --out.length;
    out.start[out.length] = '\0';
}

bool expand(Output& out, const char* templ);

bool append_home(Output& out)
{
    const char* home = getenv("HOME");
    if (home == nullptr) {
        const passwd* entry = getpwuid(getuid());
        if (entry == nullptr)
            return false;
        home = entry->pw_dir;
    }
    return append(out, home);
}

// A value cached in an environment variable: reused when set (even empty),
// otherwise computed, stored (before the capacity test) and appended.
template <typename Compute>
bool append_cached(Output& out, const char* variable, Compute compute)
{
    if (const char* cached = getenv(variable))
        return append(out, cached);
    char value[32];
    compute(value, sizeof value);
    set_environment_or_end(variable, value);
    return append(out, value);
}

bool append_pid(Output& out)
{
    if (const char* parent = getenv("ZIRVEN_ONEFILE_PARENT")) {
        if (parent[0] == '\0' || parent[strspn(parent, "0123456789")] != '\0')
            abort_on_broken_invariant(); // prepare_environment set it to this process's id
        return append(out, parent);
    }
    char value[32];
    snprintf(value, sizeof value, "%d", static_cast<int>(getpid()));
    return append(out, value);
}

// Expands "{PROGRAM}" in place; sets *appended to where its text begins.
bool append_program(Output& out, size_t* appended)
{
    *appended = out.length;
    return expand(out, "{PROGRAM}");
}

bool append_temp(Output& out)
{
    const char* temp = getenv("TMPDIR");
    if (!append(out, temp != nullptr ? temp : "/tmp"))
        return false;
    strip_trailing_slashes(out);
    return true;
}

bool append_own_path(Output& out) { return append(out, own_executable_path()); }

bool append_program_base(Output& out)
{
    size_t begin;
    if (!append_program(out, &begin))
        return false;
    if (out.length - begin >= 4 && strcasecmp(out.start + out.length - 4, ".bin") == 0) {
        out.length -= 4;
        out.start[out.length] = '\0';
    }
    return true;
}

// The directory of the own path: everything before its last '/', or "/" when
// that is its first character.
bool append_program_dir(Output& out)
{
    size_t begin;
    if (!append_program(out, &begin) || out.length == begin)
        return false;
    const char* slash = strrchr(out.start + begin, '/');
    if (slash == nullptr)
        return false;
    size_t cut = static_cast<size_t>(slash - out.start);
    out.length = cut == begin ? cut + 1 : cut;
    out.start[out.length] = '\0';
    return true;
}

bool append_home_dir(Output& out)
{
    if (!append_home(out))
        return false;
    strip_trailing_slashes(out);
    return true;
}

bool append_cache_dir(Output& out)
{
    const char* cache = getenv("XDG_CACHE_HOME");
    bool ok = cache != nullptr && cache[0] == '/' ? append(out, cache) : expand(out, "{HOME}/.cache");
    if (!ok)
        return false;
    strip_trailing_slashes(out);
    return true;
}

bool append_random(Output& out)
{
    return append_cached(out, "ZIRVEN_ONEFILE_RANDOM", [](char* value, size_t) { new_random_identifier(value); });
}

bool append_time_us(Output& out)
{
    return append_cached(out, "ZIRVEN_ONEFILE_TIME_US", [](char* value, size_t size) {
        const timeval now = time_of_day();
        snprintf(value, size, "%0*ld", static_cast<int>(zirven::TIME_US_DIGITS), static_cast<long>(now.tv_usec));
    });
}

bool append_time(Output& out)
{
    return append_cached(out, "ZIRVEN_ONEFILE_START", [](char* value, size_t size) {
        const timeval now = time_of_day();
        snprintf(value, size, "%ld_%ld", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
    });
}

struct Token {
    const char* name; // matched regardless of letter case
    bool (*append)(Output& out);
};

constexpr Token TOKENS[] = {
    {"TEMP", append_temp},
    {"PROGRAM", append_own_path},
    {"PROGRAM_BASE", append_program_base},
    {"PROGRAM_DIR", append_program_dir},
    {"PID", append_pid},
    {"HOME", append_home_dir},
    {"CACHE_DIR", append_cache_dir},
    {"RANDOM", append_random},
    {"TIME_US", append_time_us},
    {"TIME", append_time},
};

// The format's token names, in its order: a token added there and not here
// (or the reverse) stops the build.
constexpr bool tokens_match_format()
{
    if (sizeof TOKENS / sizeof TOKENS[0] != zirven::TEMPLATE_TOKEN_COUNT)
        return false;
    for (size_t i = 0; i < zirven::TEMPLATE_TOKEN_COUNT; ++i)
        if (!zirven::same_text(TOKENS[i].name, zirven::TEMPLATE_TOKENS[i]))
            return false;
    return true;
}
static_assert(tokens_match_format(), "the expansion knows exactly the format's tokens");

bool append_token(Output& out, const char* name)
{
    for (const Token& token : TOKENS)
        if (strcasecmp(name, token.name) == 0)
            return token.append(out);
    return false; // unknown, or the empty name of "{}"
}

bool expand(Output& out, const char* templ)
{
    char name[TOKEN_NAME_SIZE];
    size_t name_length = 0;
    bool collecting = false;
    for (const char* p = templ; *p != '\0'; ++p) {
        char c = *p;
        if (c == '{') {
            collecting = true; // a '{' inside a name starts it afresh
            name_length = 0;
        } else if (collecting && c == '}') {
            name[name_length] = '\0';
            collecting = false;
            if (!append_token(out, name))
                return false;
        } else if (collecting) {
            if (name_length == TOKEN_NAME_SIZE - 1)
                return false; // no token has such a name
            name[name_length++] = c;
        } else if (!append(out, &c, 1)) { // a stray '}' is a literal too
            return false;
        }
    }
    return true; // a token whose '}' never came is dropped
}

} // namespace

bool has_per_run_token(const char* templ)
{
    // Token names as the expansion reads them: from the last '{' before a '}'.
    const char* name = nullptr;
    for (const char* p = templ; *p != '\0'; ++p) {
        if (*p == '{') {
            name = p + 1;
        } else if (*p == '}' && name != nullptr) {
            for (const char* token : zirven::PER_RUN_TOKENS) {
                size_t length = strlen(token);
                if (static_cast<size_t>(p - name) == length && strncasecmp(name, token, length) == 0)
                    return true;
            }
            name = nullptr;
        }
    }
    return false;
}

bool expand_path_template(char* output, const char* templ, size_t capacity)
{
    output[0] = '\0';
    Output out{output, capacity, 0};
    return expand(out, templ);
}

void new_random_identifier(char identifier[RANDOM_IDENTIFIER_SIZE])
{
    unsigned char bytes[8];
    // The kernel's generator first: one call, where /dev/urandom costs an
    // open, its fcntl in musl, a read and a close. It is missing before
    // Linux 3.17 (ENOSYS) and refuses until its pool is first seeded
    // (EAGAIN, early in a boot), where /dev/urandom still answers.
    bool have_bytes = retry_on_eintr([&] { return getrandom(bytes, sizeof bytes, GRND_NONBLOCK); }) ==
                      static_cast<ssize_t>(sizeof bytes);
    if (!have_bytes) {
        int fd = retry_on_eintr([] { return openat(AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC); });
        if (fd >= 0) {
            have_bytes = read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
            close(fd);
        }
    }
    if (!have_bytes) {
        // The monotonic clock's nanoseconds differ from run to run on every
        // machine, and the stack's address with the kernel's randomisation.
        int local = 0;
        timespec now{};
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
        uint64_t counter = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        auto address = reinterpret_cast<uintptr_t>(&local);
        uint32_t seed = static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32)
            ^ static_cast<uint32_t>(address) ^ static_cast<uint32_t>(address >> 32);
        fallback_random_bytes(seed, bytes);
    }
    encode_random_identifier(bytes, identifier);
}

void fallback_random_bytes(uint32_t seed, unsigned char bytes[8])
{
    uint32_t x = seed != 0 ? seed : 1;
    for (int k = 0; k < 8; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[k] = static_cast<unsigned char>(x);
    }
}

void encode_random_identifier(const unsigned char bytes[8], char identifier[RANDOM_IDENTIFIER_SIZE])
{
    static_assert(zirven::RANDOM_CHARACTERS == 11, "64 bits are eleven base64url characters");
    const char* alphabet = zirven::BASE64URL_ALPHABET;
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k)
        bits = bits << 8 | bytes[k];
    // 64 bits in ten groups of six, then the last four bits and two zero bits.
    for (int k = 0; k < 10; ++k)
        identifier[k] = alphabet[(bits >> (58 - 6 * k)) & 0x3f];
    identifier[10] = alphabet[(bits & 0xf) << 2];
    identifier[11] = '\0';
}

void name_extraction_directory_from(const char* templ)
{
    if (!expand_path_template(launcher_state.extraction_dir, templ, PATH_BUFFER_SIZE))
        abort_with_unexpanded_template(templ);
}
