// The static launcher's copy routines against a byte-by-byte reference, at
// every size around their thresholds, every alignment, and every overlap.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Checks both copy routines against a reference that copies one byte at a time. Each case fills an
// arena of 8192 bytes with a repeatable pattern, runs the routine on one copy and the reference on
// another, then compares the two arenas whole. A stray byte written before or after the range
// therefore fails the test just as a wrong byte inside it does. The returned pointer must be the
// destination.
extern "C" void* zirven_copy_memcpy(void* destination, const void* source, size_t count);
extern "C" void* zirven_copy_memmove(void* destination, const void* source, size_t count);

namespace {

constexpr size_t ARENA = 8192;

std::vector<unsigned char> pattern(size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes(size);
    // Xorshift cannot leave zero, so the state must not start there: seed 0 starts at 1 thanks to
    // the + 1.
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

// Sizes at and beside every boundary of the routines' cases.
std::vector<size_t> sizes()
{
    std::vector<size_t> all;
    for (size_t n = 0; n <= 130; ++n)
        all.push_back(n);
    for (size_t edge : {255, 256, 257, 1000, 2047, 2048, 2049, 4096, 4100, 6000})
        all.push_back(edge);
    return all;
}

TEST(CopyRoutines, MemcpyCopiesEverySizeAtEveryAlignment)
{
    const std::vector<unsigned char> source = pattern(ARENA, 1);
    for (size_t n : sizes())
        for (size_t from = 0; from < 16; ++from)
            for (size_t to = 0; to < 16; ++to) {
                // Another seed than the source's, so that bytes the routine skipped show up as
                // differences.
                std::vector<unsigned char> actual = pattern(ARENA, 2);
                std::vector<unsigned char> expected = actual;
                for (size_t i = 0; i < n; ++i)
                    expected[64 + to + i] = source[from + i];
                void* result = zirven_copy_memcpy(actual.data() + 64 + to, source.data() + from, n);
                ASSERT_EQ(result, actual.data() + 64 + to);
                ASSERT_EQ(actual, expected) << "size " << n << ", source offset " << from << ", destination " << to;
            }
}

TEST(CopyRoutines, MemmoveCopiesEveryOverlapInBothDirections)
{
    for (size_t n : sizes())
        for (ptrdiff_t shift : {-67, -33, -17, -16, -15, -8, -1, 0, 1, 7, 15, 16, 17, 31, 32, 33, 64, 100}) {
            std::vector<unsigned char> actual = pattern(ARENA, 3);
            std::vector<unsigned char> expected = actual;
            // Leaves room on both sides: the lowest write is at 200 - 67 = 133, the highest ends
            // at 200 + 100 + 6000 = 6300.
            const size_t from = 200;
            const size_t to = static_cast<size_t>(static_cast<ptrdiff_t>(from) + shift);
            // The reference needs the source set aside first: with shift 1, writing expected[201]
            // would destroy the byte that i = 1 has yet to read.
            std::vector<unsigned char> saved(expected.begin() + from, expected.begin() + from + n);
            for (size_t i = 0; i < n; ++i)
                expected[to + i] = saved[i];
            void* result = zirven_copy_memmove(actual.data() + to, actual.data() + from, n);
            ASSERT_EQ(result, actual.data() + to);
            ASSERT_EQ(actual, expected) << "size " << n << ", shift " << shift;
        }
}

} // namespace
