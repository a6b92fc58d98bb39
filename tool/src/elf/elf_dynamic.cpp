/*
 * Reads from an ELF image the facts that decide how it is loaded: interpreter, needed libraries,
 * search paths, version needs and whether it imports iconv_open. read_dynamic_facts turns down
 * unsupported images with nullopt; otherwise a DynamicReader collects the loaded segments, uses
 * them to turn addresses into file offsets, locates the string table, and only then resolves
 * names. Damage it detects is thrown as an Error instead of being returned as partial facts. The
 * remaining functions work without the reader: they describe an image in words, order version
 * names, and search a C library for its release and oldest supported kernel.
 */
#include "zirven/elf/elf_dynamic.hpp"

#include "zirven/elf/elf_file.hpp"
#include "zirven/system/error.hpp"
#include "zirven/elf/machine.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <elf.h>
#include <string_view>

namespace zirven {

namespace {

// Serves a single image. The helpers depend on state that read() fills in on its way: offset_of
// needs loads_, and dynamic_string needs strings_ and strings_size_.
class DynamicReader {
public:
    // The callback can run while elf_ is still being constructed, and it uses shown_. That works
    // because shown_ is declared before elf_ and is therefore already bound. It also captures
    // this, so a copied or moved reader would still call back into the old object.
    DynamicReader(std::span<const std::byte> image, const std::string& shown)
        : image_(image), shown_(shown), elf_(image, [this](ElfDamage) { damaged("a header lies past its end"); })
    {
    }

    [[noreturn]] void damaged(const std::string& what) const
    {
        throw Error("ELF file " + shown_ + " is damaged: " + what);
    }

    bool supported() const
    {
        const Elf64_Ehdr& h = elf_.header();
        return h.e_ident[EI_CLASS] == ELFCLASS64 && h.e_ident[EI_DATA] == ELFDATA2LSB &&
               profile_of_elf(h.e_machine) != nullptr && (h.e_type == ET_EXEC || h.e_type == ET_DYN);
    }

    // Call this once, after supported() has returned true: loads_ is appended to and never
    // cleared, and the structures are read as 64-bit ones.
    DynamicFacts read()
    {
        DynamicFacts facts;
        const Elf64_Ehdr& h = elf_.header();
        // Position-independent programs are ET_DYN too, so this flag alone does not tell a library
        // from a program; is_executable weighs it against other facts.
        facts.shared_object = h.e_type == ET_DYN;
        facts.machine = h.e_machine;
        std::optional<Elf64_Phdr> dynamic;
        for (std::size_t i = 0; i < h.e_phnum; ++i) {
            Elf64_Phdr p = elf_.segment(i);
            // Program headers may list PT_DYNAMIC before some PT_LOAD, so the dynamic segment is
            // only remembered here and handled once loads_ is complete.
            if (p.p_type == PT_LOAD)
                loads_.push_back(p);
            else if (p.p_type == PT_DYNAMIC)
                dynamic = p;
            else if (p.p_type == PT_INTERP) {
                if (!fits(p.p_offset, p.p_filesz, image_.size()) || p.p_filesz == 0)
                    damaged("the interpreter segment lies past its end");
                facts.interpreter = text_at(p.p_offset, p.p_filesz);
                facts.interpreter_offset = p.p_offset;
                // This is the size of the whole segment, terminating NUL included, so it can
                // exceed the text: /lib64/ld-linux-x86-64.so.2 has 27 characters but fills 28
                // bytes.
                facts.interpreter_size = p.p_filesz;
            }
        }
        // A statically linked program may have no dynamic segment; the facts gathered so far are
        // then the full answer.
        if (!dynamic)
            return facts;
        if (!fits(dynamic->p_offset, dynamic->p_filesz, image_.size()))
            damaged("the dynamic segment lies past its end");
        std::vector<Elf64_Dyn> entries;
        // DT_NULL ends the table even when the segment has room left, and a tail shorter than one
        // entry is ignored.
        for (std::uint64_t at = dynamic->p_offset; at + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d = load_struct<Elf64_Dyn>(image_, at);
            if (d.d_tag == DT_NULL)
                break;
            entries.push_back(d);
        }
        std::uint64_t strtab = 0, strsz = 0, verneed = 0, verneednum = 0;
        // Entries may come in any order, so DT_NEEDED can precede DT_STRTAB. This first pass finds
        // the tables, and a second one resolves the names.
        for (const Elf64_Dyn& d : entries) {
            if (d.d_tag == DT_STRTAB)
                strtab = d.d_un.d_ptr;
            else if (d.d_tag == DT_STRSZ)
                strsz = d.d_un.d_val;
            else if (d.d_tag == DT_VERNEED)
                verneed = d.d_un.d_ptr;
            else if (d.d_tag == DT_VERNEEDNUM)
                verneednum = d.d_un.d_val;
            else if (d.d_tag == DT_FLAGS_1)
                facts.flags_1 = d.d_un.d_val;
        }
        if (strtab == 0)
            damaged("the dynamic segment has no string table");
        strings_ = offset_of(strtab);
        if (!fits(strings_, strsz, image_.size()))
            damaged("the dynamic string table lies past its end");
        // Both string fields must be set before the next loop, because dynamic_string checks each
        // index against them.
        strings_size_ = strsz;
        for (const Elf64_Dyn& d : entries) {
            if (d.d_tag == DT_NEEDED)
                facts.needed.push_back(dynamic_string(d.d_un.d_val));
            else if (d.d_tag == DT_RPATH)
                facts.rpath = dynamic_string(d.d_un.d_val);
            else if (d.d_tag == DT_RUNPATH)
                facts.runpath = dynamic_string(d.d_un.d_val);
            else if (d.d_tag == DT_SONAME)
                facts.soname = dynamic_string(d.d_un.d_val);
        }
        // Version needs are optional, and without DT_VERNEEDNUM the count stays 0, so no record is
        // read.
        if (verneed != 0)
            read_version_needs(offset_of(verneed), verneednum, facts);
        facts.imports_iconv_open = imports("iconv_open");
        return facts;
    }

private:
    std::string text_at(std::uint64_t offset, std::uint64_t size) const
    {
        // The caller must have checked the range. Text without a NUL is taken up to the end of the
        // range.
        std::string_view text(reinterpret_cast<const char*>(image_.data()) + offset, size);
        return std::string(text.substr(0, text.find('\0')));
    }

    std::string dynamic_string(std::uint64_t index) const
    {
        if (index >= strings_size_)
            damaged("a dynamic string lies outside its table");
        std::string_view table(reinterpret_cast<const char*>(image_.data()) + strings_, strings_size_);
        // The search stops at the end of the table, so a missing NUL is reported instead of
        // running on into other data. An index may point inside a longer string: if libc.so.6
        // starts at 1, index 4 gives c.so.6.
        std::size_t end = table.find('\0', index);
        if (end == std::string_view::npos)
            damaged("a dynamic string has no end");
        return std::string(table.substr(index, end - index));
    }

    // The file offset of a loaded address.
    std::uint64_t offset_of(std::uint64_t address) const
    {
        // With a segment at file offset 0x1000 loaded at 0x401000, address 0x401238 maps to
        // 0x1238. Comparing with p_filesz, not p_memsz, leaves out zero-filled memory that has no
        // bytes in the file.
        for (const Elf64_Phdr& load : loads_)
            if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz)
                return load.p_offset + (address - load.p_vaddr);
        damaged("an address of the dynamic segment is outside every loaded segment");
    }

    void read_version_needs(std::uint64_t at, std::uint64_t count, DynamicFacts& facts) const
    {
        // Each needed library has one record, followed through vn_next, with its own chain of
        // versions, followed through vna_next. These links are relative to the record holding
        // them, not to the section, and a zero link ends its chain even if the count promises
        // more.
        for (std::uint64_t n = 0; n < count; ++n) {
            if (!fits(at, sizeof(Elf64_Verneed), image_.size()))
                damaged("a version need lies past its end");
            auto need = load_struct<Elf64_Verneed>(image_, at);
            std::uint64_t aux_at = at + need.vn_aux;
            for (unsigned k = 0; k < need.vn_cnt; ++k) {
                if (!fits(aux_at, sizeof(Elf64_Vernaux), image_.size()))
                    damaged("a version need lies past its end");
                auto aux = load_struct<Elf64_Vernaux>(image_, aux_at);
                facts.version_needs.push_back(dynamic_string(aux.vna_name));
                if (aux.vna_next == 0)
                    break;
                aux_at += aux.vna_next;
            }
            if (need.vn_next == 0)
                break;
            at += need.vn_next;
        }
    }

    // Whether the dynamic symbol table (found through the section headers,
    // which every linker writes) has name undefined.
    bool imports(std::string_view name) const
    {
        const Elf64_Ehdr& h = elf_.header();
        // Without section headers the symbol table cannot be found this way, so the answer is
        // false and not an error.
        if (h.e_shoff == 0)
            return false;
        for (std::size_t i = 0; i < h.e_shnum; ++i) {
            Elf64_Shdr symbols = elf_.section(i);
            if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(Elf64_Sym))
                continue;
            // For a symbol table, sh_link is the index of the string section that holds its names.
            Elf64_Shdr names = elf_.section(symbols.sh_link);
            if (!fits(symbols.sh_offset, symbols.sh_size, image_.size()) ||
                !fits(names.sh_offset, names.sh_size, image_.size()))
                damaged("the dynamic symbol table lies past its end");
            std::string_view table(reinterpret_cast<const char*>(image_.data()) + names.sh_offset, names.sh_size);
            for (std::uint64_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
                 at += sizeof(Elf64_Sym)) {
                auto symbol = load_struct<Elf64_Sym>(image_, at);
                // Defined symbols are provided by this file, not imported. A name index outside
                // the table skips that symbol only.
                if (symbol.st_shndx != SHN_UNDEF || symbol.st_name >= table.size())
                    continue;
                std::string_view found = table.substr(symbol.st_name);
                // The name is cut at its NUL before comparing, so a longer name that merely begins
                // with the wanted one does not match.
                if (found.substr(0, found.find('\0')) == name)
                    return true;
            }
        }
        return false;
    }

    std::span<const std::byte> image_;
    // A reference, so the caller's string must outlive the reader.
    const std::string& shown_;
    ElfFile elf_;
    std::vector<Elf64_Phdr> loads_;
    std::uint64_t strings_ = 0;
    std::uint64_t strings_size_ = 0;
};

} // namespace

bool DynamicFacts::is_executable() const
{
    // An interpreter alone is not enough, since libc.so.6 has one so that it can be run directly.
    // An ET_DYN file with an interpreter therefore counts as a program only if it is marked PIE or
    // has no soname.
    return interpreter && (!shared_object || (flags_1 & DF_1_PIE) != 0 || !soname);
}

std::optional<DynamicFacts> read_dynamic_facts(std::span<const std::byte> image, const std::string& shown)
{
    // The size is checked first because ElfFile reports a short header as damage, while here it
    // should just mean nullopt.
    if (!is_elf(image) || image.size() < sizeof(Elf64_Ehdr))
        return std::nullopt;
    DynamicReader reader(image, shown);
    if (!reader.supported())
        return std::nullopt;
    return reader.read();
}

std::string unbundled_elf_text(std::span<const std::byte> image)
{
    // The first 20 bytes, up to and including e_machine, are laid out alike in 32-bit and 64-bit
    // files, so no full header is needed.
    if (!is_elf(image) || image.size() < EI_NIDENT + 4)
        return "a file too short for an ELF header";
    const auto byte = [&](std::size_t at) { return static_cast<unsigned>(image[at]); };
    const bool big = byte(EI_DATA) == ELFDATA2MSB;
    // Assembled by hand because the file's byte order may differ from the host's: bytes 00 03 in a
    // big-endian file and 03 00 in a little-endian one both give 3, ET_DYN.
    const auto e_type = static_cast<std::uint16_t>(big ? byte(EI_NIDENT) << 8 | byte(EI_NIDENT + 1)
                                                       : byte(EI_NIDENT + 1) << 8 | byte(EI_NIDENT));
    std::string text = byte(EI_CLASS) == ELFCLASS64 ? "a 64-bit" : byte(EI_CLASS) == ELFCLASS32 ? "a 32-bit" : "an";
    text += big ? " big-endian" : "";
    text += e_type == ET_EXEC || e_type == ET_DYN ? " ELF program" : " ELF file that is no program";
    return text + " for " + elf_machine_text(*elf_machine_in(image));
}

bool version_less(const std::string& a, const std::string& b)
{
    // Turns GLIBC_2.34 into {2, 34}, so that 2.4 sorts before 2.34, which comparing text would get
    // wrong. A name without an underscore gives an empty list.
    auto numbers = [](const std::string& version) {
        std::vector<unsigned long> parts;
        std::size_t at = version.find('_');
        if (at == std::string::npos)
            return parts;
        ++at;
        while (at < version.size()) {
            char* end = nullptr;
            parts.push_back(std::strtoul(version.c_str() + at, &end, 10));
            // Steps over the separator. Where no digit is found, end stays put and the added 1
            // still moves on, so the loop finishes; each such character adds a 0.
            at = static_cast<std::size_t>(end - version.c_str()) + 1;
        }
        return parts;
    };
    // An empty version sorts before every other, even one whose number list is empty too.
    return a.empty() ? !b.empty() : numbers(a) < numbers(b);
}

std::string glibc_release(std::span<const std::byte> image)
{
    std::string_view text(reinterpret_cast<const char*>(image.data()), image.size());
    constexpr std::string_view marker = "release version ";
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return {};
    at += marker.size();
    std::size_t end = at;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
        ++end;
    std::string version(text.substr(at, end - at));
    // The number may end a sentence: "release version 2.39." is first read as "2.39." and then
    // loses its last dot.
    while (!version.empty() && version.back() == '.')
        version.pop_back();
    return version;
}

std::string abi_tag_kernel(std::span<const std::byte> image)
{
    if (!is_elf(image) || image.size() < sizeof(Elf64_Ehdr))
        return {};
    ElfFile elf(image, [](ElfDamage) { throw Error("a header lies past the end of the C library"); });
    for (std::size_t i = 0; i < elf.header().e_phnum; ++i) {
        Elf64_Phdr p = elf.segment(i);
        if (p.p_type != PT_NOTE || !fits(p.p_offset, p.p_filesz, image.size()))
            continue;
        std::uint64_t at = p.p_offset;
        const std::uint64_t end = p.p_offset + p.p_filesz;
        while (at + sizeof(Elf64_Nhdr) <= end) {
            auto note = load_struct<Elf64_Nhdr>(image, at);
            std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
            std::uint64_t desc_at = name_at + ((note.n_namesz + 3) & ~3ULL);
            std::uint64_t next = desc_at + ((note.n_descsz + 3) & ~3ULL);
            // Name and descriptor are each padded to 4 bytes. Checking the padded end here, before
            // either is read, keeps the reads below inside the segment.
            if (next > end)
                break;
            // Note types are only meaningful together with their owner, so the name must match as
            // well; its 4 bytes include the NUL.
            if (note.n_type == NT_GNU_ABI_TAG && note.n_namesz == 4 && note.n_descsz >= 16 &&
                std::memcmp(image.data() + name_at, "GNU", 4) == 0) {
                std::uint32_t words[4];
                std::memcpy(words, image.data() + desc_at, sizeof words);
                // The first word names the operating system and the other three the oldest kernel:
                // 0, 3, 2, 0 gives 3.2.0.
                return std::to_string(words[1]) + "." + std::to_string(words[2]) + "." + std::to_string(words[3]);
            }
            at = next;
        }
    }
    return {};
}

} // namespace zirven
