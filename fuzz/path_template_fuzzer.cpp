// The launcher's template expansion on hostile templates and environments,
// and the tool's template check against it.
//
// Input: up to four fields separated by '\n': the template, then the values
// of TMPDIR, HOME and XDG_CACHE_HOME (a missing field unsets the variable).
// Checked on every input: the expansion never writes past its capacity and
// always leaves a terminated text within it, whatever the capacity. When the
// tool would accept the template for a launcher, the launcher expands it to
// an absolute path under ordinary values, and both agree on whether it is a
// cached template.
#include "launcher_harness.hpp"

#include "path_template.h"
#include "state.h"
#include "zirven/archive/extract_template.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> fields_of(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && fields.size() < 4)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    return fields;
}

void set_or_unset(const char* name, const std::vector<std::string>& fields, size_t index)
{
    if (index < fields.size())
        setenv(name, fields[index].c_str(), 1); // cut at a NUL, as an environment would be
    else
        unsetenv(name);
}

void fresh_run()
{
    // The variables that the last run set, and the vector once it set one,
    // live in the state's kept memory, which is cleared next: the texts go,
    // the vector moves out.
    for (const char* name : {"ZIRVEN_ONEFILE_PARENT", "ZIRVEN_ONEFILE_START", "ZIRVEN_ONEFILE_TIME_US",
                             "ZIRVEN_ONEFILE_RANDOM"})
        unsetenv(name);
    static std::vector<char*> vector;
    if (environ == launcher_state.environment) {
        char** end = environ;
        while (*end != nullptr)
            ++end;
        vector.assign(environ, end + 1);
        environ = vector.data();
    }
    memset(&launcher_state, 0, sizeof launcher_state);
    strcpy(launcher_state.own_path, "/fuzz/dir/program.bin");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields = fields_of(data, size);
    const std::string templ = fields[0].substr(0, fields[0].find('\0'));
    set_or_unset("TMPDIR", fields, 1);
    set_or_unset("HOME", fields, 2);
    set_or_unset("XDG_CACHE_HOME", fields, 3);

    constexpr size_t GUARD = 64;
    for (size_t capacity : {PATH_BUFFER_SIZE, 1 + size % 97}) {
        fresh_run();
        std::vector<char> out(capacity + GUARD, 'G');
        expand_path_template(out.data(), templ.c_str(), capacity);
        if (memchr(out.data(), '\0', capacity) == nullptr)
            abort(); // not terminated within its capacity
        for (size_t i = capacity; i < capacity + GUARD; ++i)
            if (out[i] != 'G')
                abort(); // written past its capacity
    }

    if (zirven::extract_template_fault(templ))
        return 0;
    if (zirven::is_cached_template(templ) != !has_per_run_token(templ.c_str()))
        abort(); // the tool and the launcher disagree on the mode
    fresh_run();
    setenv("TMPDIR", "/tmp", 1);
    setenv("HOME", "/home/fuzz", 1);
    setenv("XDG_CACHE_HOME", "/home/fuzz/.cache", 1);
    PathBuffer expanded;
    if (!expand_path_template(expanded, templ.c_str(), sizeof expanded) || expanded[0] != '/')
        abort(); // accepted by the tool, yet no absolute path in the launcher
    return 0;
}
