#include "relro.h"

#include "page.h"

#include <elf.h>
#include <stdint.h>
#include <sys/mman.h>

// Defined by the linker at the file's ELF header, which is mapped at the load
// address: the program headers follow it at e_phoff. A static-pie file has no
// PT_PHDR to find them through the auxiliary vector.
extern "C" __attribute__((visibility("hidden"))) const Elf64_Ehdr __ehdr_start;

void protect_relocated_data()
{
    const size_t page = system_page_size();
    auto base = reinterpret_cast<uintptr_t>(&__ehdr_start);
    auto headers = reinterpret_cast<const Elf64_Phdr*>(base + __ehdr_start.e_phoff);
    for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (headers[i].p_type != PT_GNU_RELRO)
            continue;
        uintptr_t start = base + headers[i].p_vaddr;
        PageSpan pages = relro_pages(start, start + headers[i].p_memsz, page);
        if (pages.to > pages.from)
            mprotect(reinterpret_cast<void*>(pages.from), pages.to - pages.from, PROT_READ);
    }
}
