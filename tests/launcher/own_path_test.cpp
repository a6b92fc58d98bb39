// The own path: read from /proc/self/exe once per process.
#include "own_path.h"
#include "state.h"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// A filled own_path counts as already read, so each test must start from cleared state, and the
// reset afterwards keeps an invented path from reaching later tests.
class OwnPath : public testing::Test {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }
};

std::string proc_self_exe()
{
    char link[PATH_MAX + 1] = {};
    // readlink adds no terminator, so its count sets the string's length; zero or a failure gives
    // an empty string, which the first test rules out before it compares.
    ssize_t n = readlink("/proc/self/exe", link, PATH_MAX);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

TEST_F(OwnPath, IsTheResolvedPathOfTheRunningProgram)
{
    std::string expected = proc_self_exe();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(own_executable_path(), expected);
    EXPECT_EQ(launcher_state.own_path, expected);
    // Zero-filled behind the text.
    for (size_t i = expected.size(); i < PATH_BUFFER_SIZE; ++i)
        ASSERT_EQ(launcher_state.own_path[i], '\0') << "at " << i;
}

TEST_F(OwnPath, LinkIsReadOncePerProcess)
{
    const char* first = own_executable_path();
    ASSERT_EQ(first, proc_self_exe());
    // Were the link read again, the buffer would hold the real path anew.
    strcpy(launcher_state.own_path, "/not/read/again");
    const char* second = own_executable_path();
    // Both sides are char pointers, so this compares addresses: the same buffer is handed out
    // again. The check against proc_self_exe() above compared text.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second, "/not/read/again");
}

TEST_F(OwnPath, RawPathFilledBeforehandIsCopiedAndNotReadAgain)
{
    strcpy(launcher_state.own_path, "/pre/filled/launcher");
    EXPECT_STREQ(own_executable_path(), "/pre/filled/launcher");
    read_own_path_raw();
    EXPECT_STREQ(launcher_state.own_path, "/pre/filled/launcher");
}

} // namespace
