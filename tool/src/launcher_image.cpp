/*
 * Builds a launcher executable by copying an ELF template and putting a blob into its payload
 * section. read_payload_layout checks that the section can change size without disturbing its
 * neighbours and records where it lies. The LauncherWriter constructor runs that check, then
 * writes the part of the template before the section and a placeholder length. Calls to write and
 * write_file append the blob and count its bytes in blob_size_. finish has to come last: it
 * patches the header tables in the in-memory template, writes the tail at its shifted place and
 * the real length, and closes the output.
 */
#include "zirven/launcher_image.hpp"

#include "zirven/error.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Offsets and sizes beyond this are refused before any arithmetic on them,
// so that no sum below can wrap around.
constexpr std::uint64_t MAX_FILE_OFFSET = std::uint64_t{1} << 56;
// The tail shifts by a multiple of the largest alignment in it: an absurd one
// would pad the output with that much nothing.
constexpr std::uint64_t MAX_TAIL_ALIGNMENT = 64 * 1024;
constexpr std::size_t COPY_CHUNK = 1 << 20;

// Copies with memcpy because a file offset need not be aligned for T. There is no bounds check
// here, so the caller must already have shown that offset + sizeof(T) lies inside the image.
template <typename T>
T read_struct(std::span<const std::byte> image, std::uint64_t offset)
{
    T value;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

template <typename T>
void write_struct(std::span<std::byte> image, std::uint64_t offset, const T& value)
{
    std::memcpy(image.data() + offset, &value, sizeof value);
}

// Walks from byte 7 down to byte 0, so the first byte ends up lowest: 01 02 followed by six zeros
// gives 0x0201 = 513. Needs at least 8 bytes. u64_le is the inverse.
std::uint64_t read_u64_le(std::span<const std::byte> bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
}

std::array<std::byte, 8> u64_le(std::uint64_t value)
{
    std::array<std::byte, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = std::byte(static_cast<unsigned char>(value >> (8 * i)));
    return bytes;
}

// [offset, offset + size) lies inside a file of file_size bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size)
{
    // Compares by subtraction so that offset + size is never formed and cannot wrap. With offset
    // 10, size 5 and a file of 12, the first test passes and 5 <= 2 fails.
    return offset <= file_size && size <= file_size - offset;
}

// Half-open ranges: an empty one overlaps nothing, and ranges that merely touch do not overlap, as
// with [0, 8) and [8, 16).
bool overlaps(std::uint64_t a_offset, std::uint64_t a_size, std::uint64_t b_offset, std::uint64_t b_size)
{
    return a_size > 0 && b_size > 0 && a_offset < b_offset + b_size && b_offset < a_offset + a_size;
}

// Bundles the image with its path so that each failed check names the template. It owns neither,
// so both must outlive it.
class TemplateCheck {
public:
    TemplateCheck(std::span<const std::byte> image, const fs::path& source) : image_(image), source_(source) {}

    [[noreturn]] void fail(const std::string& why) const
    {
        throw Error("launcher template " + in_quotes(source_) + ": " + why);
    }

    // The message is built by the caller even when the condition holds, so building it must not
    // depend on the check having passed.
    void require(bool condition, const std::string& why) const
    {
        if (!condition)
            fail(why);
    }

    // Returns the header only once both header tables are known to lie inside the image with
    // entries of the expected size. The indexed reads in read_payload_layout and finish rely on
    // that.
    Elf64_Ehdr header() const
    {
        // Has to come first, since read_struct would otherwise read past the end of a short file.
        require(image_.size() >= sizeof(Elf64_Ehdr), "too short for an ELF header");
        auto h = read_struct<Elf64_Ehdr>(image_, 0);
        require(std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0, "not an ELF file");
        require(h.e_ident[EI_CLASS] == ELFCLASS64, "not a 64-bit ELF file");
        require(h.e_ident[EI_DATA] == ELFDATA2LSB, "not a little-endian ELF file");
        require(h.e_ident[EI_VERSION] == EV_CURRENT && h.e_version == EV_CURRENT, "unknown ELF version");
        require(h.e_machine == EM_X86_64, "not an x86-64 executable");
        require(h.e_type == ET_EXEC || h.e_type == ET_DYN, "not an executable");
        require(h.e_ehsize == sizeof(Elf64_Ehdr), "unexpected ELF header size");
        // PN_XNUM marks a program header count too large for e_phnum, which is then stored
        // elsewhere; such files are refused, so e_phnum can be used directly as the loop bound.
        require(h.e_phentsize == sizeof(Elf64_Phdr) && h.e_phnum > 0 && h.e_phnum != PN_XNUM,
                "unexpected program header table");
        require(h.e_shentsize == sizeof(Elf64_Shdr) && h.e_shnum > 0 && h.e_shstrndx != SHN_UNDEF &&
                    h.e_shstrndx < h.e_shnum,
                "no usable section header table (was it stripped of its section headers?)");
        require(fits(h.e_phoff, std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), image_.size()),
                "program header table outside the file");
        require(fits(h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr), image_.size()),
                "section header table outside the file");
        return h;
    }

    // The caller must have checked that the name table itself lies inside the image. The search
    // for the NUL is limited to the rest of the table, and a length equal to that room means none
    // was found.
    std::string section_name(const Elf64_Shdr& names, const Elf64_Shdr& section) const
    {
        require(section.sh_name < names.sh_size, "section name outside the section name table");
        auto first = reinterpret_cast<const char*>(image_.data() + names.sh_offset + section.sh_name);
        std::size_t room = names.sh_size - section.sh_name;
        std::size_t length = strnlen(first, room);
        require(length < room, "section name not terminated");
        return std::string(first, length);
    }

private:
    std::span<const std::byte> image_;
    const fs::path& source_;
};

// Owns a descriptor and closes it on every way out of a scope, exceptions included. A negative
// value from a failed open is accepted and not closed; copying is deleted because two owners would
// close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::vector<std::byte> read_whole_file(const fs::path& path, const std::string& what)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_system_error("cannot read " + what + " " + in_quotes(path), errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw_system_error("cannot read " + what + " " + in_quotes(path), errno);
    // Tested on the open descriptor rather than the path, so the answer is about the very file
    // that is read below.
    if (!S_ISREG(status.st_mode))
        throw Error(what + " " + in_quotes(path) + " is not a regular file");
    std::vector<std::byte> bytes;
    std::byte chunk[64 * 1024];
    for (;;) {
        // Reads until end of file instead of relying on the size from fstat. A read may return
        // less than a full chunk, so just the bytes received are appended.
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("cannot read " + what + " " + in_quotes(path), errno);
        }
        if (got == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

} // namespace

// Finds the payload section, then the segment that loads it, then checks that everything else lies
// clear of both. Throws Error at the first condition that does not hold; a returned layout is what
// lets finish resize the section by editing offsets and sizes alone.
PayloadLayout read_payload_layout(std::span<const std::byte> image, const fs::path& source)
{
    TemplateCheck check(image, source);
    const Elf64_Ehdr header = check.header();
    auto section_at = [&](std::size_t index) {
        return read_struct<Elf64_Shdr>(image, header.e_shoff + index * sizeof(Elf64_Shdr));
    };
    auto segment_at = [&](std::size_t index) {
        return read_struct<Elf64_Phdr>(image, header.e_phoff + index * sizeof(Elf64_Phdr));
    };

    const Elf64_Shdr names = section_at(header.e_shstrndx);
    check.require(names.sh_type == SHT_STRTAB && fits(names.sh_offset, names.sh_size, image.size()),
                  "section name table outside the file");

    PayloadLayout layout;
    std::optional<Elf64_Shdr> payload;
    // Goes on after a match so that a second section of the same name is noticed. Each name is
    // validated on the way, so a broken name in an unrelated section also rejects the template.
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = section_at(i);
        if (check.section_name(names, section) != PAYLOAD_SECTION_NAME)
            continue;
        check.require(!payload, std::string("more than one ") + PAYLOAD_SECTION_NAME + " section");
        payload = section;
        layout.section_index = i;
    }
    check.require(payload.has_value(), std::string("no ") + PAYLOAD_SECTION_NAME + " section");
    const std::string what = std::string("section ") + PAYLOAD_SECTION_NAME;
    check.require(payload->sh_type == SHT_PROGBITS, what + " holds no file contents");
    check.require((payload->sh_flags & SHF_ALLOC) != 0, what + " is not loaded");
    check.require((payload->sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == 0, what + " is writable or executable");
    // The bound on sh_offset must hold before section_end() is used, as the later comparisons
    // depend on that sum.
    check.require(payload->sh_offset < MAX_FILE_OFFSET && fits(payload->sh_offset, payload->sh_size, image.size()),
                  what + " outside the file");
    check.require(payload->sh_size >= PAYLOAD_LENGTH_SIZE, what + " too small for the blob's length");
    layout.section_offset = payload->sh_offset;
    layout.section_size = payload->sh_size;
    const std::uint64_t end = layout.section_end();
    // The length counts the blob without its own 8 bytes: a section of 24 bytes must start with
    // 16.
    check.require(read_u64_le(image.subspan(layout.section_offset, PAYLOAD_LENGTH_SIZE)) ==
                      layout.section_size - PAYLOAD_LENGTH_SIZE,
                  what + " does not start with the length of the blob after it");

    // The segment that loads the section: it must end with the section, in
    // the file and in memory, be read-only, and come last by address.
    std::optional<std::size_t> holder;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment = segment_at(i);
        if (segment.p_type == PT_LOAD && segment.p_offset <= layout.section_offset &&
            fits(segment.p_offset, segment.p_filesz, image.size()) && segment.p_offset + segment.p_filesz >= end)
            holder = i;
    }
    check.require(holder.has_value(), what + " is in no loadable segment");
    layout.segment_index = *holder;
    const Elf64_Phdr load = segment_at(*holder);
    // finish adds the same growth to p_filesz and p_memsz. That is right only if the section is
    // the last thing in the segment and no zero-filled memory follows the file contents.
    check.require(load.p_offset + load.p_filesz == end && load.p_memsz == load.p_filesz,
                  "the segment holding " + what + " goes on after it");
    check.require((load.p_flags & PF_W) == 0, "the segment holding " + what + " is writable");
    check.require(payload->sh_addr == load.p_vaddr + (layout.section_offset - load.p_offset),
                  "address of " + what + " does not match its segment");

    std::uint64_t alignment = 8;  // the header tables
    // Zero means no constraint and leaves the maximum alone. As the accepted values are powers of
    // two, the largest is a multiple of all the others, so a shift by a multiple of it keeps each
    // of them.
    auto take_alignment = [&](std::uint64_t align, const std::string& of) {
        check.require(align <= MAX_TAIL_ALIGNMENT && (align == 0 || std::has_single_bit(align)),
                      "unusable alignment of " + of);
        alignment = std::max(alignment, align);
    };

    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        if (i == *holder)
            continue;
        Elf64_Phdr segment = segment_at(i);
        const std::string of = "segment " + std::to_string(i);
        if (segment.p_type == PT_LOAD) {
            // The segment grows towards higher addresses, where another loadable segment would be
            // in its way.
            check.require(segment.p_vaddr < load.p_vaddr, what + " is not in the last loadable segment");
            check.require(segment.p_offset + segment.p_filesz <= layout.section_offset,
                          "loaded file contents follow " + what);
        } else if (segment.p_filesz > 0) {
            check.require(!overlaps(segment.p_offset, segment.p_filesz, layout.section_offset, layout.section_size),
                          of + " overlaps " + what);
            // finish moves a segment whole or not at all, judging by its start offset, so it has
            // to lie entirely on one side of the section.
            check.require(segment.p_offset >= end || segment.p_offset + segment.p_filesz <= layout.section_offset,
                          of + " straddles the end of " + what);
        }
        if (segment.p_offset >= end)
            take_alignment(segment.p_align, of);
    }

    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        if (i == layout.section_index)
            continue;
        Elf64_Shdr section = section_at(i);
        const std::string of = "section " + check.section_name(names, section);
        // Tested before the SHT_NOBITS skip below, because such a section takes up memory although
        // it has no bytes in the file.
        if ((section.sh_flags & SHF_ALLOC) != 0 && section.sh_size > 0)
            check.require(section.sh_addr < payload->sh_addr, of + " is loaded after " + what);
        if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL)
            continue;
        check.require(fits(section.sh_offset, section.sh_size, image.size()), of + " outside the file");
        check.require(!overlaps(section.sh_offset, section.sh_size, layout.section_offset, layout.section_size),
                      of + " overlaps " + what);
        if (section.sh_offset >= end) {
            // Only file offsets move in finish, not addresses, so nothing after the payload may be
            // mapped into memory.
            check.require((section.sh_flags & SHF_ALLOC) == 0, of + " is loaded from after " + what);
            take_alignment(section.sh_addralign, of);
        }
    }

    check.require(!overlaps(0, sizeof(Elf64_Ehdr), layout.section_offset, layout.section_size) &&
                      !overlaps(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr),
                                layout.section_offset, layout.section_size) &&
                      !overlaps(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                                layout.section_offset, layout.section_size),
                  "a header table overlaps " + what);
    layout.tail_alignment = alignment;
    return layout;
}

// The template is read and checked before the output is opened with O_TRUNC, so a rejected
// template leaves an existing output file as it was.
LauncherWriter::LauncherWriter(const fs::path& template_path, const fs::path& output)
    : output_(output), image_(read_whole_file(template_path, "launcher template"))
{
    layout_ = read_payload_layout(image_, template_path);
    fd_ = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw_system_error("cannot write " + in_quotes(output_), errno);
    // The headers before the payload are written again once the blob's
    // length is known; the length field is a placeholder until then.
    write_all(std::span<const std::byte>(image_).first(layout_.section_offset));
    // Goes through write_all rather than write, so these 8 bytes are not counted in blob_size_. It
    // also leaves the file position where the blob starts.
    write_all(std::array<std::byte, PAYLOAD_LENGTH_SIZE>{});
}

// Closes the output if finish did not get that far; it does not complete the file, which then
// lacks its tail and real length.
LauncherWriter::~LauncherWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void LauncherWriter::write(std::span<const std::byte> bytes)
{
    if (fd_ < 0 || finished_)
        throw Error("internal: write to a finished launcher " + in_quotes(output_));
    blob_size_ += bytes.size();
    write_all(bytes);
}

// Appends at the current file position. The system may accept fewer bytes than asked, so the span
// is advanced by what was written until it is empty.
void LauncherWriter::write_all(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("cannot write " + in_quotes(output_), errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

// Passes each chunk to write so that the bytes are counted. Several files, or files mixed with
// direct writes, end up one after another in the blob; an empty file adds nothing.
void LauncherWriter::write_file(const fs::path& blob)
{
    Fd in(::open(blob.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw_system_error("cannot read blob " + in_quotes(blob), errno);
    std::vector<std::byte> chunk(COPY_CHUNK);
    for (;;) {
        ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("cannot read blob " + in_quotes(blob), errno);
        }
        if (got == 0)
            return;
        write(std::span<const std::byte>(chunk).first(static_cast<std::size_t>(got)));
    }
}

// Uses pwrite, which takes an explicit offset and leaves the file position alone, so finish can go
// back to earlier parts. An empty span writes nothing.
void LauncherWriter::write_at(std::span<const std::byte> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("cannot write " + in_quotes(output_), errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
}

// Patches image_ at its old offsets first and writes the pieces to their new places afterwards.
// The blob is already in the file and is not touched.
void LauncherWriter::finish()
{
    if (fd_ < 0 || finished_)
        throw Error("internal: launcher " + in_quotes(output_) + " finished twice");
    // Keeps the signed conversions and sums below within range.
    if (blob_size_ > MAX_FILE_OFFSET)
        throw Error("blob of " + std::to_string(blob_size_) + " bytes is too large");

    // The section grows by growth bytes; what follows it moves by shift, the
    // growth rounded up to keep every alignment in the tail.
    const std::uint64_t old_end = layout_.section_end();
    const std::uint64_t new_size = PAYLOAD_LENGTH_SIZE + blob_size_;
    const auto growth = static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(layout_.section_size);
    const auto alignment = static_cast<std::int64_t>(layout_.tail_alignment);
    // Rounded towards +infinity, also for a template that held a larger blob.
    const std::int64_t shift = growth >= 0 ? (growth + alignment - 1) / alignment * alignment
                                           : -((-growth) / alignment * alignment);
    auto moved = [&](std::uint64_t offset) {
        return offset >= old_end ? static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + shift) : offset;
    };

    std::span<std::byte> image(image_);
    auto header = read_struct<Elf64_Ehdr>(image, 0);
    // The tables are still at their old offsets in image_, so these are kept apart from the header
    // fields that change further down.
    const std::uint64_t phoff = header.e_phoff;
    const std::uint64_t shoff = header.e_shoff;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const std::uint64_t at = phoff + i * sizeof(Elf64_Phdr);
        auto segment = read_struct<Elf64_Phdr>(image, at);
        if (i == layout_.segment_index) {
            // p_offset stays, since this segment starts at or before the section; just its end
            // moves.
            segment.p_filesz = static_cast<std::uint64_t>(static_cast<std::int64_t>(segment.p_filesz) + growth);
            segment.p_memsz = static_cast<std::uint64_t>(static_cast<std::int64_t>(segment.p_memsz) + growth);
        } else {
            segment.p_offset = moved(segment.p_offset);
        }
        write_struct(image, at, segment);
    }
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const std::uint64_t at = shoff + i * sizeof(Elf64_Shdr);
        auto section = read_struct<Elf64_Shdr>(image, at);
        if (i == layout_.section_index)
            section.sh_size = new_size;
        else if (section.sh_type != SHT_NULL)
            section.sh_offset = moved(section.sh_offset);
        write_struct(image, at, section);
    }
    header.e_phoff = moved(header.e_phoff);
    header.e_shoff = moved(header.e_shoff);
    write_struct(image, 0, header);

    // The tail starts where the old section ended, plus the shift; the bytes
    // between the new section end and there are padding.
    const std::uint64_t new_end = layout_.section_offset + new_size;
    const std::uint64_t tail_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(old_end) + shift);
    const std::vector<std::byte> padding(tail_at - new_end);
    write_at(padding, new_end);
    write_at(image.subspan(old_end), tail_at);
    // Replaces the first copy of the headers, so it must follow the patching above. Tables that
    // lie after the payload were patched in image_ too and went out with the tail.
    write_at(image.first(layout_.section_offset), 0);
    write_at(u64_le(blob_size_), layout_.section_offset);

    finished_ = true;
    int fd = fd_;
    // Cleared before close, so that the destructor does not close the same number again if the
    // error below is thrown.
    fd_ = -1;
    // Linux releases the descriptor even when close fails: never retry.
    if (::close(fd) != 0 && errno != EINTR)
        throw_system_error("cannot write " + in_quotes(output_), errno);
}

} // namespace zirven
