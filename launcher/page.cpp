/*
 * Rounds range ends to page boundaries by masking, which needs a power-of-two page.
 */
#include "page.h"

#include <sys/auxv.h>

namespace {

uintptr_t round_down(uintptr_t address, size_t page) { return address & ~(static_cast<uintptr_t>(page) - 1); }

// An aligned address stays put: with 4096, 0x1000 gives 0x1000 but 0x1001 gives 0x2000.
uintptr_t round_up(uintptr_t address, size_t page) { return round_down(address + page - 1, page); }

} // namespace

size_t system_page_size()
{
    unsigned long page = getauxval(AT_PAGESZ);
    return page != 0 ? page : 4096;
}

PageSpan pages_inside(uintptr_t start, uintptr_t end, size_t page)
{
    // With 4096, 0x1100 to 0x1200 yields from 0x2000 and to 0x1000, an empty span.
    return {round_up(start, page), round_down(end, page)};
}

PageSpan pages_touching(uintptr_t start, uintptr_t end, size_t page)
{
    return {round_down(start, page), round_up(end, page)};
}

PageSpan relro_pages(uintptr_t start, uintptr_t end, size_t page)
{
    return {round_down(start, page), round_down(end, page)};
}
