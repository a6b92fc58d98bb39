// The frame header's fields (window size, checksum flag) and the decoder's
// error codes are in zstd's static-linking part of the interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "zirven/inspect.hpp"

#include "zirven/elf_file.hpp"
#include "zirven/entry_name.hpp"
#include "zirven/format.h"
#include "zirven/formatting.hpp"
#include "zirven/little_endian.hpp"
#include "zirven/posix_io.hpp"
#include "zirven/zstd_frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The blob in the payload section of a packed executable, and its settings.
// Lenient where the launcher does not care (other sections' names), strict
// about the payload section.
LoadedFile load_elf(std::span<const std::byte> image, const fs::path& file)
{
    // Both kinds of damage throw, so control does not go back to ElfFile from here.
    const ElfFile elf(image, [&](ElfDamage damage) {
        if (damage == ElfDamage::names_outside)
            throw Error(in_quotes(file) + " is a damaged ELF file: its section names lie past its end");
        throw Error(in_quotes(file) + " is a damaged ELF file: a header lies past its end");
    });
    const Elf64_Ehdr& header = elf.header();
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        throw Error(in_quotes(file) + " is not a 64-bit little-endian ELF file");
    // This also turns away a file without sections: with e_shnum 0, no index is below it.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        throw Error(in_quotes(file) + " has no usable section header table");
    elf.name_table();
    const std::vector<std::size_t> found = elf.sections_named(PAYLOAD_SECTION_NAME, NameRule::lenient, 1);
    if (found.empty())
        throw Error(in_quotes(file) + " is an ELF file without a " + PAYLOAD_SECTION_NAME +
                    " section: not a packed launcher");
    const Elf64_Shdr section = elf.section(found.front());
    // fits must hold before subspan below, which checks nothing itself. The least size keeps the
    // subtraction in the length check from wrapping.
    if (section.sh_type != SHT_PROGBITS || !fits(section.sh_offset, section.sh_size, image.size()) ||
        section.sh_size < PAYLOAD_LENGTH_SIZE)
        throw Error(in_quotes(file) + ": section " + PAYLOAD_SECTION_NAME + " is damaged");
    auto bytes = image.subspan(section.sh_offset, section.sh_size);
    const std::uint64_t length = read_u64_le(bytes);
    // The length is data from the file. It is compared with what is left rather than added to an
    // offset, so a huge value cannot overflow.
    if (length > bytes.size() - PAYLOAD_LENGTH_SIZE)
        throw Error(in_quotes(file) + ": section " + PAYLOAD_SECTION_NAME + " says its blob has " +
                    std::to_string(length) + " bytes, but only " + std::to_string(bytes.size() - PAYLOAD_LENGTH_SIZE) +
                    " follow");
    auto blob = bytes.subspan(PAYLOAD_LENGTH_SIZE, length);

    // The blob is copied out, because image views a vector local to load_file that is gone once
    // that returns.
    LoadedFile loaded{{blob.begin(), blob.end()}, true, std::nullopt, header.e_machine};
    const std::vector<std::size_t> settings = elf.sections_named(SETTINGS_SECTION_NAME, NameRule::lenient, 1);
    if (!settings.empty()) {
        const Elf64_Shdr at = elf.section(settings.front());
        // A settings section that does not fit is skipped without an error, and the settings stay
        // empty.
        if (at.sh_type == SHT_PROGBITS && fits(at.sh_offset, at.sh_size, image.size()))
            loaded.settings = decode_settings(image.subspan(at.sh_offset, at.sh_size));
    }
    return loaded;
}

// Serves the decoded stream of one frame, bytes on demand.
class FrameReader {
public:
    // input_ only points at the frame, so the frame's bytes must outlive the reader.
    // ZSTD_DStreamOutSize gives a buffer with room for at least one whole decoded block.
    explicit FrameReader(std::span<const std::byte> frame)
        : context_(ZSTD_createDCtx()), buffer_(ZSTD_DStreamOutSize()), input_{frame.data(), frame.size(), 0}
    {
        if (!context_)
            throw Error("zstd: cannot create a decompression context");
    }

    // Copies up to wanted bytes; fewer only at the end of the frame.
    std::size_t read(std::byte* destination, std::size_t wanted)
    {
        std::size_t done = 0;
        while (done < wanted) {
            // The buffer is refilled only when it is used up, since fill overwrites it. A false
            // result means the frame has ended; damage throws instead.
            if (pos_ == size_ && !fill())
                break;
            std::size_t n = std::min(wanted - done, size_ - pos_);
            std::memcpy(destination + done, buffer_.data() + pos_, n);
            pos_ += n;
            done += n;
        }
        // Counts only what read hands out. What drain passes over is left out.
        decoded_ += done;
        return done;
    }

    // Decodes whatever the frame still holds; returns how many bytes that was.
    std::uint64_t drain()
    {
        // Starts with what is decoded but not yet read. Going on to the end of the frame also
        // makes zstd verify the checksum, if the frame has one.
        std::uint64_t extra = size_ - pos_;
        pos_ = size_;
        while (fill()) {
            extra += size_;
            pos_ = size_;
        }
        return extra;
    }

    std::uint64_t decoded() const noexcept { return decoded_; }
    // Frame bytes consumed; the whole frame once the end was reached.
    std::size_t consumed() const noexcept { return input_.pos; }

private:
    bool fill()
    {
        // Whatever the buffer still held is dropped here, so callers must have used or counted it.
        pos_ = size_ = 0;
        while (!ended_) {
            // With the input used up and room left in the buffer by the last call, the decoder has
            // nothing more to give, yet the frame has not ended. If the last call filled the
            // buffer, one more call is made without input, to fetch what the decoder may still
            // hold.
            if (input_.pos == input_.size && !more_buffered_)
                throw BlobProblem("the zstd frame is truncated: its data ends before its last block does");
            ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
            if (ZSTD_isError(result)) {
                if (ZSTD_getErrorCode(result) == ZSTD_error_checksum_wrong)
                    throw BlobProblem("the frame's checksum does not match the decoded data: the blob is damaged");
                throw BlobProblem(std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(result));
            }
            // Zero means that the frame is complete and all its output delivered. ended_ then
            // stops further calls, which would start on a next frame; input_.pos stays at this
            // frame's end for consumed.
            ended_ = result == 0;
            // A full buffer may leave decoded bytes inside the decoder.
            more_buffered_ = output.pos == output.size;
            size_ = output.pos;
            // A call may take input and yield nothing, for instance while it reads a header, so
            // the loop goes on until there are bytes or the frame ends.
            if (size_ > 0)
                return true;
        }
        return false;
    }

    DCtxPtr context_;
    std::vector<std::byte> buffer_;
    ZSTD_inBuffer input_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::uint64_t decoded_ = 0;
    bool ended_ = false;
    bool more_buffered_ = false;
};

bool starts_with_magic(std::span<const std::byte> bytes)
{
    return bytes.size() >= sizeof BLOB_MAGIC && std::memcmp(bytes.data(), BLOB_MAGIC, sizeof BLOB_MAGIC) == 0;
}

// Names in a blob are outside input: cut short and with control bytes
// replaced.
std::string shown_name(std::string_view name)
{
    return in_quotes(name, SHOWN_NAME_MAX, ControlBytes::replaced);
}

class StreamWalker {
public:
    // Without a visitor the walk reads and checks just the same and only reports nothing.
    StreamWalker(FrameReader& reader, EntryVisitor* visitor) : reader_(reader), visitor_(visitor) {}

    // Returns the number of entries, having read the terminator.
    std::size_t walk()
    {
        for (;;) {
            std::string name = read_text("name", ENTRY_TEXT_MAX);
            // An empty name is the terminator that EntryStreamWriter::finish writes.
            if (name.empty())
                break;
            // Checked before the visitor hears of the entry and before the rest of it is read.
            check_name(name);
            EntryInfo info;
            info.name = std::move(name);
            info.flags = read_byte("the flags of entry " + shown_name(info.name));
            info.symlink = (info.flags & ENTRY_SYMLINK) != 0;
            // The link flag wins: with both flags set, the entry is a link and not executable.
            info.executable = !info.symlink && (info.flags & ENTRY_EXECUTABLE) != 0;
            if (info.symlink) {
                info.target = read_text("link target of entry " + shown_name(info.name), ENTRY_TEXT_MAX);
                // Remembered for the rest of the walk: check_name refuses later names below this
                // link, and the file branch a later file of the same name. Another link of that
                // name is accepted, as it replaces the first instead of being written through it.
                links_.insert(info.name);
                if (visitor_)
                    visitor_->entry(info);
            } else {
                // After a link "a", a file "a/b" has already failed in check_name; the file "a"
                // itself is caught here.
                if (links_.contains(info.name))
                    throw BlobProblem("entry " + shown_name(info.name) +
                                      " would be written through the symbolic link of an earlier entry");
                std::array<std::byte, ENTRY_SIZE_FIELD> size{};
                read_exactly(size, "the size of entry " + shown_name(info.name));
                info.size = read_u64_le(size);
                if (visitor_)
                    visitor_->entry(info);
                copy_content(info);
            }
            // Counted only once the entry is complete, so messages can give the number of whole
            // entries and name the current one as entries_ + 1.
            ++entries_;
        }
        if (entries_ == 0)
            throw BlobProblem("the entry stream holds no entry: there is no program to run");
        return entries_;
    }

    // Reads the first entry's name and no further.
    std::string first_name()
    {
        // Stops after the name, so damage further on in the frame may go unnoticed; walk_blob is
        // the full check.
        std::string name = read_text("name", ENTRY_TEXT_MAX);
        if (name.empty())
            throw BlobProblem("the entry stream holds no entry: there is no program to run");
        check_name(name);
        return name;
    }

private:
    std::uint8_t read_byte(const std::string& what)
    {
        std::byte byte{};
        if (reader_.read(&byte, 1) != 1)
            throw truncated(what);
        return std::to_integer<std::uint8_t>(byte);
    }

    void read_exactly(std::span<std::byte> bytes, const std::string& what)
    {
        if (reader_.read(bytes.data(), bytes.size()) != bytes.size())
            throw truncated(what);
    }

    BlobProblem truncated(const std::string& what) const
    {
        return BlobProblem("the entry stream is truncated: the frame ends within " + what + " (after " +
                           std::to_string(entries_) + " complete entries)");
    }

    std::string read_text(const std::string& what, std::size_t limit)
    {
        // Read byte by byte, as nothing tells the length in advance. FrameReader's buffer keeps
        // this from being a decoder call each time.
        std::string text;
        for (;;) {
            std::byte byte{};
            // A frame that ends between two entries lacks only the terminator; one that ends later
            // broke off within a text. The message tells the two apart.
            if (reader_.read(&byte, 1) != 1)
                throw truncated(text.empty() && what == "name" ? "the terminator, where a name would begin"
                                                                : "the " + what + " " + shown_name(text));
            if (byte == std::byte{0})
                return text;
            // Tested after the zero byte, so a text of exactly limit bytes passes: with a limit of
            // 4, "abcd" is accepted and "abcde" fails at the e.
            if (text.size() == limit)
                throw BlobProblem("the " + what + (what == "name" ? " of entry " + std::to_string(entries_ + 1) : "") +
                                  " is longer than " + std::to_string(limit) + " bytes: " + shown_name(text));
            text += static_cast<char>(byte);
        }
    }

    // The launcher's rules for a name: relative, no empty or ".." component,
    // and not below a link that an earlier entry made.
    void check_name(const std::string& name) const
    {
        // Being absolute is a matter of the whole name, so it is asked before the name is taken
        // apart.
        if (name_fault(name, Dots::allowed) == NameFault::absolute)
            throw BlobProblem("entry name " + shown_name(name) + " is absolute");
        for (const NameComponent& component : name_components(name)) {
            const NameFault fault = component_fault(component.text);
            if (fault == NameFault::dot_dot_component)
                throw BlobProblem("entry name " + shown_name(name) + " has a '..' component");
            if (fault == NameFault::empty_component)
                throw BlobProblem("entry name " + shown_name(name) + " has an empty component");
            // For "lib/x/y" this looks up "lib" and then "lib/x". The full name is left out,
            // because a link may replace an earlier link there; walk refuses a file in that place.
            if (!component.last && links_.contains(std::string(component.path)))
                throw BlobProblem("entry " + shown_name(name) + " lies below " + shown_name(component.path) +
                                  ", a symbolic link made by an earlier entry");
        }
    }

    void copy_content(const EntryInfo& info)
    {
        // A fixed chunk, so that memory does not depend on the size the entry claims.
        std::vector<std::byte> chunk(1 << 16);
        std::uint64_t remaining = info.size;
        // An empty file skips the loop, but its visitor still gets end_of_file and can close it.
        while (remaining > 0) {
            std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
            std::size_t got = reader_.read(chunk.data(), wanted);
            // Bytes that did arrive are passed on before a short read throws, so a visitor may
            // have seen part of an entry that then fails.
            if (visitor_ && got > 0)
                visitor_->content(std::span(chunk.data(), got));
            // The count adds up full chunks and the last short one: of 100000 bytes, 65536 arrive
            // and 34464 remain; if 10000 more come, 100000 - 34464 + 10000 = 75536 follow.
            if (got < wanted)
                throw BlobProblem("entry " + shown_name(info.name) + " says it has " + std::to_string(info.size) +
                                  " bytes, past the end of the entry stream (" +
                                  std::to_string(info.size - remaining + got) + " follow)");
            remaining -= got;
        }
        if (visitor_)
            visitor_->end_of_file();
    }

    FrameReader& reader_;
    EntryVisitor* visitor_;
    // The full names of the symbolic links seen so far. Names are only added.
    std::set<std::string> links_;
    std::size_t entries_ = 0;
};

} // namespace

LoadedFile load_file(const fs::path& file)
{
    std::vector<std::byte> bytes = read_whole_file(file, "", FileKinds::any);
    if (bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0)
        return load_elf(bytes, file);
    // A bare blob has no ELF header to take a machine from, so 0 stands in that place, and there
    // are no settings.
    if (starts_with_magic(bytes))
        return {std::move(bytes), false, std::nullopt, 0};
    throw Error(in_quotes(file) + " is neither a blob (\"QZY\") nor a packed executable (ELF)");
}

std::vector<std::byte> load_blob(const fs::path& file)
{
    return load_file(file).blob;
}

namespace {

// The frame inside blob, its framing and frame header checked; fills in
// summary's sizes and header fields.
std::span<const std::byte> checked_frame(std::span<const std::byte> blob, BlobSummary& summary)
{
    summary.blob_bytes = blob.size();
    if (!starts_with_magic(blob))
        throw BlobProblem("the blob does not start with \"QZY\"");
    // Comes before the subtractions below, which would wrap on a shorter blob. A frame of no bytes
    // still passes here and is reported by the header check as incomplete.
    if (blob.size() < BLOB_FRAME_OFFSET + BLOB_TRAILER_SIZE)
        throw BlobProblem("the blob has " + std::to_string(blob.size()) +
                          " bytes, too few for its header, a frame and its trailer");
    const std::uint64_t trailer = read_u64_le(blob.last(BLOB_TRAILER_SIZE));
    // The trailer counts all bytes in front of it, the magic included: with a trailer of 8 bytes,
    // a blob of 1000 must say 992. A blob cut short or extended is noticed here, without decoding.
    if (trailer != blob.size() - BLOB_TRAILER_SIZE)
        throw BlobProblem("the trailer does not match: it says " + std::to_string(trailer) + " bytes, but " +
                          std::to_string(blob.size() - BLOB_TRAILER_SIZE) + " precede it");
    const auto frame = blob.subspan(BLOB_FRAME_OFFSET, blob.size() - BLOB_FRAME_OFFSET - BLOB_TRAILER_SIZE);

    ZSTD_frameHeader header{};
    // There are three outcomes: an error code, the number of bytes zstd needs to read the header,
    // or 0 when the header has been filled in.
    const std::size_t header_result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(header_result))
        throw BlobProblem(std::string("the zstd frame is damaged: ") + ZSTD_getErrorName(header_result));
    if (header_result != 0)
        throw BlobProblem("the zstd frame is truncated: its header is incomplete");
    // A skippable frame has a valid header too but decodes to nothing, so it has to be told apart.
    if (header.frameType != ZSTD_frame)
        throw BlobProblem("the blob holds a skippable frame, not a zstd frame with data");
    summary.window_size = header.windowSize;
    summary.checksum = header.checksumFlag != 0;
    return frame;
}

} // namespace

std::string first_entry_name(std::span<const std::byte> blob)
{
    BlobSummary summary;
    // The summary is thrown away; checked_frame is called for its checks and the frame it returns.
    FrameReader reader(checked_frame(blob, summary));
    return StreamWalker(reader, nullptr).first_name();
}

BlobSummary walk_blob(std::span<const std::byte> blob, EntryVisitor* visitor)
{
    BlobSummary summary;
    const auto frame = checked_frame(blob, summary);
    FrameReader reader(frame);
    StreamWalker walker(reader, visitor);
    summary.entries = walker.walk();
    // The decoded size up to and including the terminator.
    summary.decoded_bytes = reader.decoded();
    // The launcher stops at the terminator; anything the frame holds after it
    // is never looked at, and a checksum is only verified when the decoder
    // gets there in the same call.
    if (const std::uint64_t extra = reader.drain(); extra > 0)
        throw BlobProblem(std::to_string(extra) + " bytes follow the terminator inside the frame");
    // By now drain has reached the end of the frame, so consumed is its true length. Anything
    // beyond it, even a second valid frame, is refused.
    if (reader.consumed() < frame.size())
        throw BlobProblem(std::to_string(frame.size() - reader.consumed()) +
                          " bytes of data follow the frame, before the trailer");
    return summary;
}

} // namespace zirven
