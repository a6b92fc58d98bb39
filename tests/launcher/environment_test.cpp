// The environment that the launcher changes without the C library's
// allocator, and the kept memory behind it.
#include "environment.h"
#include "kept_memory.h"
#include "state.h"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks changes to the process environment from two sides: what getenv() answers and what the
// environ vector really holds. This helper scans the vector itself, because getenv() stops at the
// first match and would hide a duplicate. The fixture resets the launcher state and removes its
// two variables around each test. The last test goes below the environment, to the kept memory
// that holds its vector and texts: an arena in launcher_state, with the heap behind it.
std::vector<std::string> variables_named(const std::string& name)
{
    std::vector<std::string> found;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, (name + "=").c_str(), name.size() + 1) == 0)
            found.emplace_back(*entry);
    return found;
}

class Environment : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        unsetenv("ZIRVEN_TEST_A");
        unsetenv("ZIRVEN_TEST_B");
    }
    void TearDown() override
    {
        zirven_test::reset_launcher_state();
        unsetenv("ZIRVEN_TEST_A");
        unsetenv("ZIRVEN_TEST_B");
    }
};

TEST_F(Environment, SetsAddsAndReplacesAsSetenvDoes)
{
    // Counted while the fixture's two variables are absent, so that the final count can be
    // compared with it.
    const std::size_t before = [] {
        std::size_t count = 0;
        for (char** entry = environ; *entry != nullptr; ++entry)
            ++count;
        return count;
    }();
    ASSERT_TRUE(set_environment("ZIRVEN_TEST_A", "one"));
    ASSERT_TRUE(set_environment("ZIRVEN_TEST_B", ""));
    ASSERT_TRUE(set_environment("ZIRVEN_TEST_A", "two"));
    EXPECT_EQ(variables_named("ZIRVEN_TEST_A"), std::vector<std::string>{"ZIRVEN_TEST_A=two"});
    EXPECT_STREQ(getenv("ZIRVEN_TEST_B"), "");
    // A name that is the start of another is another name.
    ASSERT_TRUE(set_environment("ZIRVEN_TEST", "short"));
    EXPECT_STREQ(getenv("ZIRVEN_TEST_A"), "two");
    EXPECT_STREQ(getenv("ZIRVEN_TEST"), "short");
    // Taken out again before the second count, which leaves A and B as the two additions; setting
    // A twice must have added one entry.
    unsetenv("ZIRVEN_TEST");
    std::size_t after = 0;
    for (char** entry = environ; *entry != nullptr; ++entry)
        ++after;
    EXPECT_EQ(after, before + 2);
    // Nothing of it came from the heap: the vector and the texts are kept memory.
    EXPECT_EQ(environ, launcher_state.environment);
    const auto* arena = launcher_state.kept_arena;
    const auto* value = reinterpret_cast<const unsigned char*>(getenv("ZIRVEN_TEST_A"));
    EXPECT_TRUE(value >= arena && value < arena + KEPT_ARENA_SIZE);
}

TEST_F(Environment, PutKeepsTheTextItselfAndGrowsPastItsSpareSlots)
{
    // Static because the environment points at this very array: TearDown() still walks the entries
    // after the test body has returned.
    static char kept[] = "ZIRVEN_TEST_A=kept";
    ASSERT_TRUE(put_environment(kept));
    // Compares pointers, not texts: a copy of the string would fail here.
    EXPECT_EQ(getenv("ZIRVEN_TEST_A"), kept + std::strlen("ZIRVEN_TEST_A="));
    // More variables than one vector's spare slots: each stays, in order.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("ZIRVEN_TEST_MANY_" + std::to_string(i));
        ASSERT_TRUE(set_environment(names.back().c_str(), std::to_string(i).c_str()));
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_STREQ(getenv(names[static_cast<std::size_t>(i)].c_str()), std::to_string(i).c_str());
    EXPECT_STREQ(getenv("ZIRVEN_TEST_A"), "kept");
    // The fixture cleans up A and B alone, so these 40 would otherwise stay for later tests.
    for (const std::string& name : names)
        unsetenv(name.c_str());
    EXPECT_EQ(getenv("ZIRVEN_TEST_MANY_7"), nullptr);
}

TEST_F(Environment, KeptMemoryIsAlignedAndGoesToTheHeapOnceTheArenaIsFull)
{
    // Three bytes take up a whole alignment unit: with 8-byte pointers, the second block starts 8
    // bytes after the first, not 3.
    void* first = keep_bytes(3);
    void* second = keep_bytes(1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % alignof(char*), 0u);
    EXPECT_EQ(static_cast<unsigned char*>(second) - static_cast<unsigned char*>(first),
              static_cast<std::ptrdiff_t>(alignof(char*)));
    // Larger than what is left: served by the heap, the arena untouched.
    const std::size_t used = launcher_state.kept_used;
    // A request for the full arena size cannot fit, since the two small blocks already occupy part
    // of it.
    void* large = keep_bytes(KEPT_ARENA_SIZE);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(launcher_state.kept_used, used);
    // Writes every byte, to show that the block really has the requested size.
    std::memset(large, 1, KEPT_ARENA_SIZE);
    // Valid because the heap served this block; a pointer into the arena must not be passed to
    // free().
    free(large);
}

} // namespace
