// The page arithmetic behind the launcher's mprotect and madvise calls, for
// the page sizes of aarch64 kernels. Emulation cannot show these: qemu-user
// accepts 4K-aligned calls whatever page size it is told to pretend.
#include "page.h"
#include "support/cases.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using zirven_test::PrintTo;

struct Span {
    uintptr_t from;
    uintptr_t to;
};

struct PageCase {
    const char* label;
    size_t page;
    uintptr_t start, end;
    Span inside;   // what the reader may drop behind the decoder
    Span touching; // what it maps ahead of the decoder
    Span relro;    // what is made read-only
};

class Pages : public testing::TestWithParam<PageCase> {};

TEST_P(Pages, SpansAreWholePagesOfTheKernelsSize)
{
    const PageCase& c = GetParam();
    const PageSpan inside = pages_inside(c.start, c.end, c.page);
    const PageSpan touching = pages_touching(c.start, c.end, c.page);
    const PageSpan relro = relro_pages(c.start, c.end, c.page);
    EXPECT_EQ(inside.from, c.inside.from);
    EXPECT_EQ(inside.to, c.inside.to);
    EXPECT_EQ(touching.from, c.touching.from);
    EXPECT_EQ(touching.to, c.touching.to);
    EXPECT_EQ(relro.from, c.relro.from);
    EXPECT_EQ(relro.to, c.relro.to);
    for (uintptr_t address : {inside.from, inside.to, touching.from, touching.to, relro.from, relro.to})
        EXPECT_EQ(address % c.page, 0u) << std::hex << address;
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, Pages,
    testing::Values(
        PageCase{"pages4k", 0x1000, 0x12345, 0x5a000, {0x13000, 0x5a000}, {0x12000, 0x5a000}, {0x12000, 0x5a000}},
        PageCase{"pages16k", 0x4000, 0x12345, 0x5a000, {0x14000, 0x58000}, {0x10000, 0x5c000}, {0x10000, 0x58000}},
        PageCase{"pages64k", 0x10000, 0x12345, 0x5a000, {0x20000, 0x50000}, {0x10000, 0x60000}, {0x10000, 0x50000}},
        // Within one page: nothing to drop and nothing to protect, since the
        // page holds bytes outside the range.
        PageCase{"within_one_64k_page", 0x10000, 0x10100, 0x1f000, {0x20000, 0x10000}, {0x10000, 0x20000},
                 {0x10000, 0x10000}},
        PageCase{"aligned_16k", 0x4000, 0x8000, 0x10000, {0x8000, 0x10000}, {0x8000, 0x10000}, {0x8000, 0x10000}}),
    zirven_test::CaseLabel());

TEST(PageSize, IsTheKernels)
{
    EXPECT_EQ(system_page_size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

} // namespace
