#include "support/launcher_state.hpp"

#include "kept_memory.h"
#include "payload_reader.h"
#include "payload_symbols.h"
#include "settings.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

// The core refers to the blob that a launcher gets at link time; the tests
// hand their blobs to open_payload_reader_over and need none of their own.
// (Its settings come through decode_settings, from use_settings.)
extern "C" {
const unsigned char zirven_payload_blob[1] = {0};
const uint64_t zirven_payload_size = 0;
}

namespace zirven_test {

namespace {

// The section that launcher_state.settings points into.
std::array<std::byte, zirven::SETTINGS_SIZE> settings_section{};

// The environment, once the launcher has changed it, lives in the state's
// kept memory, which the reset clears: it moves to the C library's own
// memory first, variables and order unchanged.
void take_environment_out_of_state()
{
    if (environ != launcher_state.environment)
        return;
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    clearenv();
    for (const std::string& variable : variables) {
        const std::size_t equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
}

} // namespace

void use_settings_section(const std::array<std::byte, zirven::SETTINGS_SIZE>& section)
{
    settings_section = section;
    launcher_state.settings = decode_settings(reinterpret_cast<const char*>(settings_section.data()));
}

void use_settings(const zirven::LauncherSettings& settings)
{
    use_settings_section(zirven::encode_settings(settings));
}

void reset_launcher_state()
{
    LauncherState& s = launcher_state;
    // Kept memory that the arena could not hold came from the heap.
    for (int32_t i = 0; i < s.created_dir_count && i < REGISTRY_SLOTS; ++i)
        if (!kept_in_arena(s.created_dirs[i]))
            free(s.created_dirs[i]);
    if (s.decoder != nullptr || s.output_window.dst != nullptr)
        close_payload_reader();
    if (s.child_pidfd_open)
        close(s.child_pidfd);
    take_environment_out_of_state();
    memset(&s, 0, sizeof s);
    s.user = geteuid(); // as the launcher's first step keeps it
    use_settings_section({});
}

namespace {

void redirect(int keep, int drop)
{
    fflush(nullptr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The death test captures file descriptor 2.
    if (keep == STDOUT_FILENO)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    dup2(null, drop == STDERR_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    close(null);
}

} // namespace

void keep_only_stdout()
{
    redirect(STDOUT_FILENO, STDERR_FILENO);
}

void keep_only_stderr()
{
    redirect(STDERR_FILENO, STDOUT_FILENO);
}

} // namespace zirven_test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Every death test runs in a freshly started copy of this program, which
    // replays the test up to the statement: a single thread, and nothing that
    // earlier tests left in the core's static state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
