#include "environment.h"

#include "kept_memory.h"
#include "report.h"
#include "state.h"

#include <string.h>
#include <unistd.h>

namespace {

// Slots added to a vector beyond what it needs, so that the launcher's few
// variables grow it once.
constexpr size_t SPARE_SLOTS = 8;

} // namespace

bool put_environment(char* text)
{
    LauncherState& s = launcher_state;
    const size_t prefix = static_cast<size_t>(strchr(text, '=') - text) + 1; // "NAME="
    // The first assignment of the name is replaced, as setenv does; the
    // search counts the variables on its way to the end.
    size_t count = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++count) {
        if (strncmp(*entry, text, prefix) == 0) {
            *entry = text;
            return true;
        }
    }
    if (environ != s.environment || count + 2 > s.environment_slots) {
        const size_t slots = count + 2 + SPARE_SLOTS;
        auto** vector = static_cast<char**>(keep_bytes(slots * sizeof(char*)));
        if (vector == nullptr)
            return false;
        if (count > 0)
            memcpy(vector, environ, count * sizeof(char*));
        s.environment = vector;
        s.environment_slots = slots;
        environ = vector;
    }
    environ[count] = text;
    environ[count + 1] = nullptr;
    return true;
}

bool set_environment(const char* name, const char* value)
{
    const size_t name_length = strlen(name);
    const size_t value_length = strlen(value);
    auto* text = static_cast<char*>(keep_bytes(name_length + 1 + value_length + 1));
    if (text == nullptr)
        return false;
    memcpy(text, name, name_length);
    text[name_length] = '=';
    memcpy(text + name_length + 1, value, value_length + 1);
    return put_environment(text);
}

void set_environment_or_end(const char* name, const char* value)
{
    if (!set_environment(name, value))
        exit_with_message(MESSAGE_NO_MEMORY);
}
