/*
 * Builds a launcher executable by placing a blob in one section of a template ELF file and
 * resizing that section to fit. TemplateCheck first establishes that the section can change size
 * without disturbing anything loaded, and its findings come out as a PayloadLayout that the later
 * steps rely on. LauncherWriter keeps the template in memory, writes the part before the payload
 * and an empty length field, then appends blob bytes as they arrive. finish() patches the headers
 * in memory, writes what follows the payload at its new place, and goes back for the head and the
 * length. Settings and blob must therefore come before finish(), and the output is incomplete
 * until it returns.
 */
#include "zirven/elf/launcher_image.hpp"

#include "zirven/elf/elf_file.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/file_start.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/little_endian.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <string>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Offsets and sizes beyond this are refused before any arithmetic on them,
// so that no sum below can wrap around.
constexpr std::uint64_t MAX_FILE_OFFSET = std::uint64_t{1} << 56;
// The tail shifts by a multiple of the largest alignment in it: an absurd one
// would pad the output with that much nothing.
constexpr std::uint64_t MAX_TAIL_ALIGNMENT = 64 * 1024;
// 1 MiB per read, so memory use does not grow with the size of the blob.
constexpr std::size_t COPY_CHUNK = 1 << 20;

// Treats both as half-open ranges: 0 to 8 and 8 to 16 only touch and do not overlap, while 0 to 8
// and 7 to 9 do. An empty range overlaps nothing, wherever it lies.
bool overlaps(std::uint64_t a_offset, std::uint64_t a_size, std::uint64_t b_offset, std::uint64_t b_size)
{
    return a_size > 0 && b_size > 0 && a_offset < b_offset + b_size && b_offset < a_offset + a_size;
}

// Reads the payload layout of a template, one check after the other, each
// failing with "launcher template '<source>': <why>".
class TemplateCheck {
public:
    // Members are initialized in the order of their declaration, so source_ is ready when elf_of
    // fails while elf_ is still being built.
    TemplateCheck(std::span<const std::byte> image, const fs::path& source)
        : image_(image), source_(source), elf_(elf_of(image), [this](ElfDamage damage) { fail(damage_text(damage)); })
    {
    }
    // The callback inside elf_ holds this object's address; a copy would report its damage through
    // the original.
    TemplateCheck(const TemplateCheck&) = delete;
    TemplateCheck& operator=(const TemplateCheck&) = delete;

    // The order matters: find_payload_section fills in the offsets that the later checks compare
    // against, and find_holding_segment the segment_index and load_ that check_other_segments
    // needs. The alignment is complete only after the checks of the other segments and sections,
    // so it is copied last.
    PayloadLayout layout()
    {
        check_header();
        check_name_table();
        find_payload_section();
        find_settings_section();
        check_length_field();
        find_holding_segment();
        check_other_segments();
        check_other_sections();
        check_header_tables();
        layout_.tail_alignment = alignment_;
        return layout_;
    }

private:
    [[noreturn]] void fail(const std::string& why) const
    {
        throw Error("launcher template " + in_quotes(source_) + ": " + why);
    }

    // The message is built even when the condition holds, so its parts must be valid in both
    // cases.
    void require(bool condition, const std::string& why) const
    {
        if (!condition)
            fail(why);
    }

    // Passes the bytes through unchanged; it sits in the initializer of elf_ so that the size is
    // checked before an ElfFile gets them. It must not use what_, which is initialized after elf_.
    std::span<const std::byte> elf_of(std::span<const std::byte> image) const
    {
        require(image.size() >= sizeof(Elf64_Ehdr), "too short for an ELF header");
        return image;
    }

    static std::string damage_text(ElfDamage damage)
    {
        switch (damage) {
        case ElfDamage::header_outside:
            return "header table outside the file";
        case ElfDamage::names_outside:
            return "section name table outside the file";
        case ElfDamage::name_outside_table:
            return "section name outside the section name table";
        case ElfDamage::name_unterminated:
            return "section name not terminated";
        }
        // Reached only by a value that is none of the enumerators above.
        return "damaged ELF file";
    }

    // The identity comes first, since the sizes and offsets below mean something only in a 64-bit
    // little-endian file. The entry sizes and counts are then settled before the extent of either
    // table is computed from them.
    void check_header()
    {
        const Elf64_Ehdr& h = elf_.header();
        require(is_elf(std::as_bytes(std::span(h.e_ident))), "not an ELF file");
        require(h.e_ident[EI_CLASS] == ELFCLASS64, "not a 64-bit ELF file");
        require(h.e_ident[EI_DATA] == ELFDATA2LSB, "not a little-endian ELF file");
        require(h.e_ident[EI_VERSION] == EV_CURRENT && h.e_version == EV_CURRENT, "unknown ELF version");
        const std::optional<Machine> machine = machine_of_elf(h.e_machine);
        require(machine.has_value(), "not an executable for " + machine_names());
        layout_.machine = *machine;
        // Position-independent executables have type ET_DYN, so both types are accepted.
        require(h.e_type == ET_EXEC || h.e_type == ET_DYN, "not an executable");
        require(h.e_ehsize == sizeof(Elf64_Ehdr), "unexpected ELF header size");
        // PN_XNUM means that the real count is in section header 0; the loops here take e_phnum at
        // its word, so such a file is refused.
        require(h.e_phentsize == sizeof(Elf64_Phdr) && h.e_phnum > 0 && h.e_phnum != PN_XNUM,
                "unexpected program header table");
        require(h.e_shentsize == sizeof(Elf64_Shdr) && h.e_shnum > 0 && h.e_shstrndx != SHN_UNDEF &&
                    h.e_shstrndx < h.e_shnum,
                "no usable section header table (was it stripped of its section headers?)");
        // The 16-bit count is widened before it is multiplied, so the product cannot overflow.
        require(fits(h.e_phoff, std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), image_.size()),
                "program header table outside the file");
        require(fits(h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr), image_.size()),
                "section header table outside the file");
    }

    // Comes before the first search by name. Using e_shstrndx as an index relies on check_header
    // having compared it with e_shnum.
    void check_name_table() const
    {
        require(elf_.section(elf_.header().e_shstrndx).sh_type == SHT_STRTAB, "section name table outside the file");
        elf_.name_table();
    }

    // Exactly one section of that name, holding file contents that are
    // loaded read-only, within the file.
    void find_payload_section()
    {
        const std::vector<std::size_t> found = elf_.sections_named(PAYLOAD_SECTION_NAME, NameRule::strict, 2);
        require(found.size() < 2, std::string("more than one ") + PAYLOAD_SECTION_NAME + " section");
        require(found.size() == 1, std::string("no ") + PAYLOAD_SECTION_NAME + " section");
        layout_.section_index = found.front();
        // Kept as a copy because later checks compare addresses with its sh_addr.
        payload_ = elf_.section(layout_.section_index);
        require(payload_.sh_type == SHT_PROGBITS, what_ + " holds no file contents");
        require((payload_.sh_flags & SHF_ALLOC) != 0, what_ + " is not loaded");
        require((payload_.sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == 0, what_ + " is writable or executable");
        require(payload_.sh_offset < MAX_FILE_OFFSET && fits(payload_.sh_offset, payload_.sh_size, image_.size()),
                what_ + " outside the file");
        // check_length_field reads this many bytes and subtracts them from the section's size,
        // which would wrap around for a smaller section.
        require(payload_.sh_size >= PAYLOAD_LENGTH_SIZE, what_ + " too small for the blob's length");
        layout_.section_offset = payload_.sh_offset;
        layout_.section_size = payload_.sh_size;
    }

    // Exactly one, of the size the launcher reads, loaded read-only, wholly
    // before the payload (its bytes are written before the blob and never
    // move) and still all zero.
    void find_settings_section()
    {
        const std::vector<std::size_t> found = elf_.sections_named(SETTINGS_SECTION_NAME, NameRule::strict, 2);
        const std::string what = std::string("section ") + SETTINGS_SECTION_NAME;
        require(found.size() < 2, std::string("more than one ") + SETTINGS_SECTION_NAME + " section");
        require(found.size() == 1, std::string("no ") + SETTINGS_SECTION_NAME +
                                       " section (a launcher from an older zirven?)");
        const Elf64_Shdr settings = elf_.section(found.front());
        require(settings.sh_type == SHT_PROGBITS && settings.sh_size == SETTINGS_SIZE,
                what + " does not hold " + std::to_string(SETTINGS_SIZE) + " bytes");
        require((settings.sh_flags & SHF_ALLOC) != 0, what + " is not loaded");
        require((settings.sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == 0, what + " is writable or executable");
        require(fits(settings.sh_offset, settings.sh_size, image_.size()), what + " outside the file");
        // The sum cannot wrap, as the range was just found to lie within the image. Ending exactly
        // where the payload starts is allowed.
        require(settings.sh_offset + settings.sh_size <= layout_.section_offset,
                what + " does not lie before " + what_);
        // subspan does not check its bounds, so this has to come after the check against the
        // file's size.
        const auto bytes = image_.subspan(settings.sh_offset, settings.sh_size);
        require(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }),
                what + " is not all zero: not a template launcher");
        layout_.settings_offset = settings.sh_offset;
    }

    // The length leaves out its own field: with a field of 8 bytes, a section of 108 bytes must
    // start with 100, and one of 8 bytes with 0. A template may thus hold a blob already, which
    // the new one replaces.
    void check_length_field() const
    {
        require(read_u64_le(image_.subspan(layout_.section_offset, PAYLOAD_LENGTH_SIZE)) ==
                    layout_.section_size - PAYLOAD_LENGTH_SIZE,
                what_ + " does not start with the length of the blob after it");
    }

    // The segment that loads the section: it must end with the section, in
    // the file and in memory, be read-only, and come last by address.
    void find_holding_segment()
    {
        const std::uint64_t end = layout_.section_end();
        std::optional<std::size_t> holder;
        for (std::size_t i = 0; i < elf_.header().e_phnum; ++i) {
            Elf64_Phdr segment = elf_.segment(i);
            // The extent is checked against the file before the sum is formed. If several segments
            // match, the last one is taken, and check_other_segments then refuses the others
            // because their contents reach past the payload's start.
            if (segment.p_type == PT_LOAD && segment.p_offset <= layout_.section_offset &&
                fits(segment.p_offset, segment.p_filesz, image_.size()) && segment.p_offset + segment.p_filesz >= end)
                holder = i;
        }
        require(holder.has_value(), what_ + " is in no loadable segment");
        layout_.segment_index = *holder;
        load_ = elf_.segment(*holder);
        // File bytes after the section would have to move while their addresses stay, and
        // zero-filled memory after it would lie where the longer blob is to be loaded.
        require(load_.p_offset + load_.p_filesz == end && load_.p_memsz == load_.p_filesz,
                "the segment holding " + what_ + " goes on after it");
        require((load_.p_flags & PF_W) == 0, "the segment holding " + what_ + " is writable");
        // Within a segment, address and file offset advance together: with p_vaddr 0x402000 and
        // p_offset 0x2000, a section at offset 0x2100 must have address 0x402100.
        require(payload_.sh_addr == load_.p_vaddr + (layout_.section_offset - load_.p_offset),
                "address of " + what_ + " does not match its segment");
    }

    // Loaded segments all come before the section; the rest lie wholly on
    // one side of it.
    void check_other_segments()
    {
        const std::uint64_t end = layout_.section_end();
        for (std::size_t i = 0; i < elf_.header().e_phnum; ++i) {
            if (i == layout_.segment_index)
                continue;
            Elf64_Phdr segment = elf_.segment(i);
            const std::string of = "segment " + std::to_string(i);
            if (segment.p_type == PT_LOAD) {
                // The payload's segment grows upwards in memory, so no other loaded segment may
                // start at or above it.
                require(segment.p_vaddr < load_.p_vaddr, what_ + " is not in the last loadable segment");
                require(segment.p_offset + segment.p_filesz <= layout_.section_offset,
                        "loaded file contents follow " + what_);
            } else if (segment.p_filesz > 0) {
                require(!overlaps(segment.p_offset, segment.p_filesz, layout_.section_offset, layout_.section_size),
                        of + " overlaps " + what_);
                require(segment.p_offset >= end || segment.p_offset + segment.p_filesz <= layout_.section_offset,
                        of + " straddles the end of " + what_);
            }
            // The same comparison decides in describe_grown_payload whether an offset moves, so
            // the alignment of a moved segment is counted even if it holds no file bytes.
            if (segment.p_offset >= end)
                take_alignment(segment.p_align, of);
        }
    }

    // Nothing is loaded after the section, and nothing after it in the file
    // is loaded at all.
    void check_other_sections()
    {
        const std::uint64_t end = layout_.section_end();
        for (std::size_t i = 0; i < elf_.header().e_shnum; ++i) {
            if (i == layout_.section_index)
                continue;
            Elf64_Shdr section = elf_.section(i);
            const std::string of = "section " + std::string(*elf_.section_name(section, NameRule::strict));
            // Stands before the skip below so that zero-filled sections such as .bss are covered
            // too: they take no room in the file but do take addresses.
            if ((section.sh_flags & SHF_ALLOC) != 0 && section.sh_size > 0)
                require(section.sh_addr < payload_.sh_addr, of + " is loaded after " + what_);
            // Neither type has contents in the file, so its offset and size describe no range to
            // check.
            if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL)
                continue;
            require(fits(section.sh_offset, section.sh_size, image_.size()), of + " outside the file");
            require(!overlaps(section.sh_offset, section.sh_size, layout_.section_offset, layout_.section_size),
                    of + " overlaps " + what_);
            if (section.sh_offset >= end) {
                // This also refuses an empty loaded section, which the address check above lets
                // pass.
                require((section.sh_flags & SHF_ALLOC) == 0, of + " is loaded from after " + what_);
                take_alignment(section.sh_addralign, of);
            }
        }
    }

    // A table before the payload is written with the head and one after it with the tail. One that
    // reached into the payload would be in neither part whole.
    void check_header_tables() const
    {
        const Elf64_Ehdr& header = elf_.header();
        require(!overlaps(0, sizeof(Elf64_Ehdr), layout_.section_offset, layout_.section_size) &&
                    !overlaps(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr),
                              layout_.section_offset, layout_.section_size) &&
                    !overlaps(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                              layout_.section_offset, layout_.section_size),
                "a header table overlaps " + what_);
    }

    // Everything after the section keeps the alignment it asks for.
    void take_alignment(std::uint64_t align, const std::string& of)
    {
        // ELF uses both 0 and 1 for no alignment; 0 needs its own test because it has no bit set.
        require(align <= MAX_TAIL_ALIGNMENT && (align == 0 || std::has_single_bit(align)),
                "unusable alignment of " + of);
        // With powers of two the largest is a multiple of the others, so a shift by a multiple of
        // 4096 also keeps an alignment of 16.
        alignment_ = std::max(alignment_, align);
    }

    std::span<const std::byte> image_;
    // A reference, so the path must outlive this object.
    const fs::path& source_;
    ElfFile elf_;
    const std::string what_ = std::string("section ") + PAYLOAD_SECTION_NAME;
    PayloadLayout layout_;
    // This and load_ stay zero until find_payload_section and find_holding_segment fill them.
    Elf64_Shdr payload_{};
    Elf64_Phdr load_{};
    std::uint64_t alignment_ = 8;  // the header tables
};

// An existing file is emptied and keeps its mode; 0600, less the umask, applies to a newly created
// one. No execute permission is given here.
Fd open_output(const fs::path& output)
{
    Fd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid())
        throw_system_error("cannot write " + in_quotes(output), errno);
    return fd;
}

// How far everything after the payload section moves when the section grows
// by growth bytes: growth rounded towards +infinity to a multiple of
// alignment, also for a template that held a larger blob.
std::int64_t tail_shift(std::int64_t growth, std::int64_t alignment)
{
    // Integer division drops the remainder, hence the two cases. With alignment 16, a growth of
    // 100 gives 112 and a growth of -90 gives -80. The shift is thus never less than the growth,
    // and the tail cannot land on the blob's end.
    return growth >= 0 ? (growth + alignment - 1) / alignment * alignment : -((-growth) / alignment * alignment);
}

} // namespace

// The source path serves only the error messages; the checker lives just for this expression.
PayloadLayout read_payload_layout(std::span<const std::byte> image, const fs::path& source)
{
    return TemplateCheck(image, source).layout();
}

// layout_ is read from image_, so the class must declare image_ first. With file_ declared after
// both, an unsuitable template is refused before an existing output is emptied.
LauncherWriter::LauncherWriter(const fs::path& template_path, const fs::path& output)
    : image_(read_whole_file(template_path, "launcher template", FileKinds::regular_only)),
      layout_(read_payload_layout(image_, template_path)),
      file_(output, open_output(output))
{
    // The headers before the payload are written again once the blob's
    // length is known; the length field is a placeholder until then.
    file_.write(std::span<const std::byte>(image_).first(layout_.section_offset));
    // Takes up the field's room so that the blob starts right behind it.
    file_.write(std::array<std::byte, PAYLOAD_LENGTH_SIZE>{});
}

// May be called any number of times; the pieces follow each other in the file. The digest covers
// the blob's bytes alone, without the length field or the headers.
void LauncherWriter::write(std::span<const std::byte> bytes)
{
    if (!file_.is_open() || finished_)
        throw Error("internal: write to a finished launcher " + in_quotes(file_.path()));
    blob_size_ += bytes.size();
    digest_.update(bytes);
    file_.write(bytes);
}

// Reads until the end of the input instead of asking for its size first. The bytes are appended
// through write(), so they count towards the size and the digest like any others.
void LauncherWriter::write_file(const fs::path& blob)
{
    Fd in(::open(blob.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        throw_system_error("cannot read blob " + in_quotes(blob), errno);
    std::vector<std::byte> chunk(COPY_CHUNK);
    for (;;) {
        ssize_t got = read_some(in.get(), chunk);
        if (got < 0)
            throw_system_error("cannot read blob " + in_quotes(blob), errno);
        if (got == 0)
            return;
        // A read may return less than a full chunk; the rest of the buffer then holds bytes from
        // an earlier round.
        write(std::span<const std::byte>(chunk).first(static_cast<std::size_t>(got)));
    }
}

// Changes only the copy in memory; finish() brings it to the file with the rewritten head. It can
// therefore come before or after the blob, and a later call replaces an earlier one.
void LauncherWriter::set_settings(const LauncherSettings& settings)
{
    if (!file_.is_open() || finished_)
        throw Error("internal: settings for a finished launcher " + in_quotes(file_.path()));
    const std::array<std::byte, SETTINGS_SIZE> bytes = encode_settings(settings);
    std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(layout_.settings_offset));
}

void LauncherWriter::finish()
{
    // A second run would apply growth and shift to headers in image_ that already have them.
    if (!file_.is_open() || finished_)
        throw Error("internal: launcher " + in_quotes(file_.path()) + " finished twice");
    if (blob_size_ > MAX_FILE_OFFSET)
        throw Error("blob of " + std::to_string(blob_size_) + " bytes is too large");

    // The section grows by growth bytes; what follows it moves by shift, the
    // growth rounded up to keep every alignment in the tail.
    const std::uint64_t new_size = PAYLOAD_LENGTH_SIZE + blob_size_;
    // Signed, because the new blob may be smaller than the template's: a section of 108 bytes and
    // a blob of 10 give a new size of 18 and a growth of -90.
    const auto growth = static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(layout_.section_size);
    const std::int64_t shift = tail_shift(growth, static_cast<std::int64_t>(layout_.tail_alignment));
    // Must come before both writes below, which take their bytes from image_: a header table after
    // the payload reaches the file with the tail, one before it with the head.
    describe_grown_payload(new_size, growth, shift);
    write_tail(new_size, shift);
    // Last, the headers as they now are (the settings among them), and the
    // blob's length.
    file_.write_at(std::span<const std::byte>(image_).first(layout_.section_offset), 0);
    file_.write_at(u64_le(blob_size_), layout_.section_offset);

    finished_ = true;
    file_.close();
}

// Edits the tables at their old places in image_; write_tail then puts those behind the payload
// where the new offsets say.
void LauncherWriter::describe_grown_payload(std::uint64_t new_size, std::int64_t growth, std::int64_t shift)
{
    const std::uint64_t old_end = layout_.section_end();
    // Offsets below the old end stay as they are, so header tables and segments before the payload
    // keep their place.
    auto moved = [&](std::uint64_t offset) {
        return offset >= old_end ? static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + shift) : offset;
    };
    auto grown = [&](std::uint64_t size) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + growth);
    };

    std::span<std::byte> image(image_);
    auto header = load_struct<Elf64_Ehdr>(image, 0);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const std::uint64_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
        auto segment = load_struct<Elf64_Phdr>(image, at);
        if (i == layout_.segment_index) {
            // Both sizes change by the growth, not by the shift, so the padding after the blob
            // stays out of the segment. Its offset and address do not change.
            segment.p_filesz = grown(segment.p_filesz);
            segment.p_memsz = grown(segment.p_memsz);
        } else {
            segment.p_offset = moved(segment.p_offset);
        }
        store_struct(image, at, segment);
    }
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const std::uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
        auto section = load_struct<Elf64_Shdr>(image, at);
        if (i == layout_.section_index)
            section.sh_size = new_size;
        else if (section.sh_type != SHT_NULL)
            section.sh_offset = moved(section.sh_offset);
        store_struct(image, at, section);
    }
    // Changed only after both loops, which find the entries in image_ through the old offsets.
    header.e_phoff = moved(header.e_phoff);
    header.e_shoff = moved(header.e_shoff);
    store_struct(image, 0, header);
}

void LauncherWriter::write_tail(std::uint64_t new_size, std::int64_t shift)
{
    // The tail starts where the old section ended, plus the shift; the bytes
    // between the new section end and there are padding.
    const std::uint64_t old_end = layout_.section_end();
    const std::uint64_t new_end = layout_.section_offset + new_size;
    const std::uint64_t tail_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(old_end) + shift);
    // The count is shift less growth, which tail_shift keeps from 0 to one less than the
    // alignment. A growth of 100 with a shift of 112 leaves 12 zero bytes.
    const std::vector<std::byte> padding(tail_at - new_end);
    file_.write_at(padding, new_end);
    // If the old section ended the file, this span is empty and nothing follows the padding.
    file_.write_at(std::span<const std::byte>(image_).subspan(old_end), tail_at);
}

} // namespace zirven
