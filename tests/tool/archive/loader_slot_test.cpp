// zirven extract fills interpreter slots as the launcher does: an
// executable 64-bit ELF entry whose PT_INTERP holds a relative name gets the
// absolute name of that file in the directory, wherever in the file its
// headers and segment lie; anything else keeps its interpreter.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>

namespace zirven_test {
namespace {

// Where a hand-made ELF file keeps its program headers and its interpreter.
enum class Layout {
    headers_first,      // ELF header, program headers, interpreter: as linkers lay them out
    interpreter_first,  // the interpreter before the program headers that point at it
    headers_last,       // interpreter, then padding, then the program headers at the end
};

constexpr std::size_t SEGMENT = 64;

// A 64-bit ELF executable of header, one PT_INTERP segment of SEGMENT bytes
// holding interpreter (NUL-padded) and some code-like bytes around them.
std::string elf_file(const std::string& interpreter, Layout layout, unsigned char elf_class = ELFCLASS64)
{
    const std::size_t header = sizeof(Elf64_Ehdr);
    std::size_t program_headers = header;
    std::size_t segment = header + sizeof(Elf64_Phdr);
    if (layout == Layout::interpreter_first) {
        segment = header;
        program_headers = header + SEGMENT;
    } else if (layout == Layout::headers_last) {
        segment = header;
        program_headers = header + SEGMENT + 1000;
    }
    std::string bytes(std::max(program_headers + sizeof(Elf64_Phdr), segment + SEGMENT) + 100, '\xcc');
    Elf64_Ehdr ehdr{};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = elf_class;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_type = ET_DYN;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = program_headers;
    ehdr.e_ehsize = sizeof ehdr;
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = 1;
    std::memcpy(bytes.data(), &ehdr, sizeof ehdr);
    Elf64_Phdr phdr{};
    phdr.p_type = PT_INTERP;
    phdr.p_offset = segment;
    phdr.p_filesz = SEGMENT;
    phdr.p_memsz = SEGMENT;
    std::memcpy(bytes.data() + program_headers, &phdr, sizeof phdr);
    std::string padded = interpreter;
    padded.resize(SEGMENT, '\0');
    bytes.replace(segment, SEGMENT, padded);
    return bytes;
}

struct SlotCase {
    const char* label;
    std::string interpreter;
    Layout layout = Layout::headers_first;
    std::uint8_t flags = 1;  // executable
    unsigned char elf_class = ELFCLASS64;
    bool filled = true;  // false: the file comes out as it went in
};

const SlotCase SLOT_CASES[] = {
    {"relative", "lib/ld.so"},
    {"relative_with_the_segment_before_the_headers", "lib/ld.so", Layout::interpreter_first},
    {"relative_with_the_headers_at_the_end", "lib/ld.so", Layout::headers_last},
    {"relative_with_dot", "./lib/ld.so"},
    {"absolute_stays", "/lib64/ld-linux-x86-64.so.2", Layout::headers_first, 1, ELFCLASS64, false},
    {"not_executable_stays", "lib/ld.so", Layout::headers_first, 0, ELFCLASS64, false},
    {"empty_stays", "", Layout::headers_first, 1, ELFCLASS64, false},
    {"thirty_two_bit_class_stays", "lib/ld.so", Layout::headers_first, 1, ELFCLASS32, false},
};

using zirven_test::PrintTo;

class LoaderSlot : public testing::TestWithParam<SlotCase> {};

TEST_P(LoaderSlot, FilledWithTheAbsoluteNameInTheDirectory)
{
    const SlotCase& c = GetParam();
    ScratchDir scratch;
    const std::string program = elf_file(c.interpreter, c.layout, c.elf_class);
    // Twice, the second a later entry of the same name: each written file
    // gets its slot filled.
    const fs::path blob = scratch / "case.blob";
    write_file(blob, blob_of_stream(file_entry("bin/prog", c.flags, program) + file_entry("lib/ld.so", 1, "loader") +
                                    file_entry("bin/prog", c.flags, program) + STREAM_END));
    const fs::path directory = scratch / "out";
    RunResult result = run_zirven({"extract", blob.string(), (scratch / "." / "out" / "").string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;

    std::string expected = program;
    if (c.filled) {
        const std::string name = directory.string() + "/" + c.interpreter;
        const std::size_t segment = program.find(c.interpreter + '\0');
        expected.replace(segment, name.size() + 1, name + '\0');
    }
    EXPECT_EQ(read_file(directory / "bin/prog"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderSlot, testing::ValuesIn(SLOT_CASES), CaseLabel());

// A directory whose path does not fit a slot is refused in one line before
// anything is made, also the directories on its way.
TEST(LoaderSlot, DirectoryTooLongForTheSlotIsRefusedBeforeAnythingIsMade)
{
    ScratchDir scratch;
    const fs::path blob = scratch / "case.blob";
    write_file(blob, blob_of_stream(file_entry("run", 1, "#!/bin/sh\n") +
                                    file_entry("bin/prog", 1, elf_file("lib/ld.so", Layout::headers_first)) +
                                    STREAM_END));
    // SEGMENT bytes hold 63 of path and the NUL: a directory of 53 bytes
    // fits ("/lib/ld.so" follows it), one of 54 does not.
    const std::size_t scratch_length = scratch.path().native().size();
    ASSERT_LT(scratch_length, 40u) << "the temporary directory's path is too long for this test";
    const fs::path fits = scratch.path() / std::string(53 - scratch_length - 1, 'f');
    const fs::path too_long = scratch.path() / std::string(54 - scratch_length - 3, 'l') / "x";
    RunResult fitted = run_zirven({"extract", blob.string(), fits.string()}, scratch.path());
    EXPECT_EQ(fitted.status, 0) << fitted.err;
    RunResult refused = run_zirven({"extract", blob.string(), too_long.string()}, scratch.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zirven: error: refusing directory '" + too_long.string() +
                               "': its path is too long for the interpreter slot of entry 'bin/prog' (64 bytes "
                               "where 63 fit); extract into a directory with a shorter path\n");
    EXPECT_FALSE(fs::exists(too_long.parent_path()));
}

} // namespace
} // namespace zirven_test
