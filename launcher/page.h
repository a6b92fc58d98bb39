// Page arithmetic for the launcher's mprotect and madvise calls. The kernel
// refuses both (EINVAL) unless the start is a multiple of its page size,
// which is 4K on x86-64 but 4K, 16K or 64K on aarch64: it is asked for at
// run time, never assumed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// [from, to): page-aligned; empty when to <= from.
struct PageSpan {
    uintptr_t from;
    uintptr_t to;
};

// The kernel's page size (AT_PAGESZ); 4096 if the auxiliary vector has none.
size_t system_page_size();

// The pages wholly inside [start, end): those that may be dropped without
// touching a byte outside the range. page is a power of two.
PageSpan pages_inside(uintptr_t start, uintptr_t end, size_t page);

// The pages that hold any byte of [start, end).
PageSpan pages_touching(uintptr_t start, uintptr_t end, size_t page);

// The pages to make read-only for a PT_GNU_RELRO range [start, end): both
// ends rounded down, as a dynamic loader does. The linker pads the range to
// end on a boundary of the page size it linked for; where the kernel's pages
// are larger, a last page shared with writable data stays writable rather
// than taking that data along.
PageSpan relro_pages(uintptr_t start, uintptr_t end, size_t page);
