#include "relro.h"

#include <elf.h>
#include <stdint.h>
#include <sys/mman.h>

// Defined by the linker at the file's ELF header, which is mapped at the load
// address: the program headers follow it at e_phoff. A static-pie file has no
// PT_PHDR to find them through the auxiliary vector.
extern "C" __attribute__((visibility("hidden"))) const Elf64_Ehdr __ehdr_start;

void protect_relocated_data()
{
    constexpr uintptr_t PAGE_MASK = 4096 - 1;
    auto base = reinterpret_cast<uintptr_t>(&__ehdr_start);
    auto headers = reinterpret_cast<const Elf64_Phdr*>(base + __ehdr_start.e_phoff);
    for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (headers[i].p_type != PT_GNU_RELRO)
            continue;
        // The linker pads the range to end on a page boundary; its start is
        // rounded down, as a dynamic loader does.
        uintptr_t from = (base + headers[i].p_vaddr) & ~PAGE_MASK;
        uintptr_t to = (base + headers[i].p_vaddr + headers[i].p_memsz) & ~PAGE_MASK;
        if (to > from)
            mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ);
    }
}
