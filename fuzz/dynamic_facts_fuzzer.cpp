// The tool's reading of ELF objects, for bundling and for what zirven list
// shows of a packed bundle's entries: read_dynamic_facts (the headers, the
// dynamic segment, its strings, the version needs, the dynamic symbols), the
// bundle's glibc facts taken from it and from its libc (the release, the ABI
// note), and the account of an ELF file it passes over. Every failure must
// be a zirven::Error; anything else (another exception, a crash, a sanitizer
// report) is a finding. Facts that come back must hold what a bundle then
// relies on: an interpreter segment inside the file.
#include "zirven/bundle/bundle.hpp"
#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/system/error.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
    try {
        if (std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(image, "'input'")) {
            if (facts->interpreter &&
                (facts->interpreter_offset > size || facts->interpreter_size > size - facts->interpreter_offset)) {
                fprintf(stderr, "dynamic_facts_fuzzer: an interpreter segment past the end was accepted\n");
                abort();
            }
            (void)facts->is_executable();
            zirven::BundleGlibc glibc;
            glibc.add_versions_needed(*facts);
        } else if (zirven::is_elf(image)) {
            (void)zirven::unbundled_elf_text(image);
        }
    } catch (const zirven::Error&) {
    }
    // As list reads an entry called lib/libc.so.6.
    try {
        zirven::BundleGlibc glibc;
        glibc.read_libc(image);
    } catch (const zirven::Error&) {
    }
    return 0;
}
