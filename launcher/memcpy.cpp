// The static launcher's memcpy and memmove, linked ahead of the C library's.
//
// musl copies every size with rep movsq, whose start-up costs some twenty
// cycles: the zstd decoder makes millions of short copies (literals, the
// flush of its window), and a large payload decoded about 10 % slower than
// with glibc's copy. Short copies here are a few unaligned SSE2 moves that
// may overlap (SSE2 is part of every x86-64); long ones use rep movsb, which
// processors with fast string moves run at full speed.
//
// memmove comes along: musl's jumps into the middle of musl's memcpy, which
// would then be linked as well.
//
// Built with -fno-builtin and without loop-to-call rewriting, so that the
// compiler does not turn these loops back into a call of memcpy.
#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// Past this size a string move beats the vector loop.
constexpr size_t STRING_MOVE_THRESHOLD = 2048;

typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef uint16_t __attribute__((may_alias, aligned(1))) unaligned_u16;

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

} // namespace

extern "C" void* memcpy(void* __restrict destination, const void* __restrict source, size_t count)
{
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (count <= 16) {
        // Two moves of the largest width that fits, the second ending at the
        // last byte: they overlap in the middle, which a copy may.
        if (count >= 8) {
            uint64_t head = *reinterpret_cast<const unaligned_u64*>(s);
            uint64_t tail = *reinterpret_cast<const unaligned_u64*>(s + count - 8);
            *reinterpret_cast<unaligned_u64*>(d) = head;
            *reinterpret_cast<unaligned_u64*>(d + count - 8) = tail;
        } else if (count >= 4) {
            uint32_t head = *reinterpret_cast<const unaligned_u32*>(s);
            uint32_t tail = *reinterpret_cast<const unaligned_u32*>(s + count - 4);
            *reinterpret_cast<unaligned_u32*>(d) = head;
            *reinterpret_cast<unaligned_u32*>(d + count - 4) = tail;
        } else if (count >= 2) {
            uint16_t head = *reinterpret_cast<const unaligned_u16*>(s);
            uint16_t tail = *reinterpret_cast<const unaligned_u16*>(s + count - 2);
            *reinterpret_cast<unaligned_u16*>(d) = head;
            *reinterpret_cast<unaligned_u16*>(d + count - 2) = tail;
        } else if (count == 1) {
            *d = *s;
        }
        return destination;
    }
    if (count <= 32) {
        __m128i head = load(s);
        __m128i tail = load(s + count - 16);
        store(d, head);
        store(d + count - 16, tail);
        return destination;
    }
    if (count <= 64) {
        __m128i a = load(s), b = load(s + 16);
        __m128i c = load(s + count - 32), e = load(s + count - 16);
        store(d, a);
        store(d + 16, b);
        store(d + count - 32, c);
        store(d + count - 16, e);
        return destination;
    }
    if (count >= STRING_MOVE_THRESHOLD) {
        void* end_destination = d;
        asm volatile("rep movsb" : "+D"(end_destination), "+S"(s), "+c"(count) : : "memory");
        return destination;
    }
    // 64 < count < threshold: 64 bytes a step, then the last 64 bytes, which
    // may overlap what the loop wrote.
    __m128i t0 = load(s + count - 64), t1 = load(s + count - 48);
    __m128i t2 = load(s + count - 32), t3 = load(s + count - 16);
    unsigned char* last = d + count - 64;
    for (size_t done = 0; done < count - 64; done += 64) {
        __m128i a = load(s + done), b = load(s + done + 16), c = load(s + done + 32), e = load(s + done + 48);
        store(d + done, a);
        store(d + done + 16, b);
        store(d + done + 32, c);
        store(d + done + 48, e);
    }
    store(last, t0);
    store(last + 16, t1);
    store(last + 32, t2);
    store(last + 48, t3);
    return destination;
}

extern "C" void* memmove(void* destination, const void* source, size_t count)
{
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    // Forward is right unless the destination starts inside the source: every
    // step of memcpy reads its bytes before it writes below them.
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= count)
        return memcpy(d, s, count);
    // Backward, 16 bytes a step from the end; the first 16 bytes, read before
    // anything is written, go last and cover what the steps left.
    if (count < 16) {
        while (count > 0) {
            --count;
            d[count] = s[count];
        }
        return destination;
    }
    // Each step reads a block that no earlier step has written: those wrote
    // above it.
    __m128i head = load(s);
    for (size_t end = count; end > 16; end -= 16)
        store(d + end - 16, load(s + end - 16));
    store(d, head);
    return destination;
}
