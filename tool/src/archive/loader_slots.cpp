#include "zirven/archive/loader_slots.hpp"

#include "zirven/archive/blob.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/file_start.hpp"
#include "zirven/format.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <limits>
#include <vector>

namespace zirven {

namespace {

// The launcher's bounds: the largest interpreter segment it takes for a
// slot, and the buffer it reads the name into.
constexpr std::uint64_t SEGMENT_MAX = LOADER_SLOT_SIZE;
constexpr std::uint64_t NAME_ROOM = ENTRY_TEXT_MAX + 1;

// What is known of one executable entry's interpreter segment. The bytes
// wanted are read as the content streams by; ones that became known only
// after they had gone by (program headers before the ELF header points at
// them) are read in another pass.
struct Probe {
    enum class Stage { header, program_headers, interpreter, done };
    Stage stage = Stage::header;
    std::uint64_t offset = 0;
    std::vector<std::byte> bytes = std::vector<std::byte>(sizeof(Elf64_Ehdr));
    std::uint64_t filled = 0;
    bool missed = false;
    LoaderSlot slot;
};

class SlotFinder final : public EntryVisitor {
public:
    // Starts a pass over the stream.
    void start_pass()
    {
        index_ = std::numeric_limits<std::size_t>::max();
        ++passes_;
    }

    bool complete() const { return pending_.empty(); }

    std::map<std::size_t, LoaderSlot>& slots() { return slots_; }

    void entry(const EntryInfo& info) override
    {
        ++index_;
        position_ = 0;
        current_ = nullptr;
        if (info.symlink || !info.executable)
            return;
        if (passes_ == 1) {
            current_ = &pending_[index_];
            current_->slot.entry = info.name;
        }
        else if (auto found = pending_.find(index_); found != pending_.end())
            current_ = &found->second;
        if (current_ != nullptr) {
            current_->filled = 0;
            current_->missed = false;
        }
    }

    void content(std::span<const std::byte> bytes) override
    {
        if (current_ != nullptr)
            feed(*current_, bytes);
        position_ += bytes.size();
    }

    void end_of_file() override
    {
        if (current_ == nullptr)
            return;
        // A file that ends before what it points at has no slot: the
        // launcher could not read one either.
        if (!current_->missed)
            pending_.erase(index_);
        current_ = nullptr;
    }

private:
    void feed(Probe& probe, std::span<const std::byte> bytes)
    {
        const std::uint64_t end = position_ + bytes.size();
        while (probe.stage != Probe::Stage::done && !probe.missed) {
            const std::uint64_t next = probe.offset + probe.filled;
            if (next < position_) {
                probe.missed = true;
                return;
            }
            if (next >= end)
                return;
            const std::uint64_t count = std::min(end - next, probe.bytes.size() - probe.filled);
            std::memcpy(probe.bytes.data() + probe.filled, bytes.data() + (next - position_), count);
            probe.filled += count;
            if (probe.filled < probe.bytes.size())
                return;
            advance(probe);
        }
    }

    // The bytes wanted next, from offset on; false when they lie past what
    // an offset can say.
    static bool want(Probe& probe, std::uint64_t offset, std::uint64_t size)
    {
        if (offset > std::numeric_limits<std::uint64_t>::max() - size)
            return false;
        probe.offset = offset;
        probe.bytes.assign(size, std::byte{0});
        probe.filled = 0;
        return true;
    }

    void advance(Probe& probe)
    {
        const Probe::Stage stage = probe.stage;
        probe.stage = Probe::Stage::done;
        if (stage == Probe::Stage::header) {
            Elf64_Ehdr header;
            std::memcpy(&header, probe.bytes.data(), sizeof header);
            if (!is_elf(std::as_bytes(std::span(header.e_ident))) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
                header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0)
                return;
            if (want(probe, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)))
                probe.stage = Probe::Stage::program_headers;
        } else if (stage == Probe::Stage::program_headers) {
            for (std::size_t at = 0; at < probe.bytes.size(); at += sizeof(Elf64_Phdr)) {
                Elf64_Phdr segment;
                std::memcpy(&segment, probe.bytes.data() + at, sizeof segment);
                if (segment.p_type != PT_INTERP)
                    continue;
                if (segment.p_filesz < 2 || segment.p_filesz > SEGMENT_MAX)
                    return;
                probe.slot.offset = segment.p_offset;
                probe.slot.size = segment.p_filesz;
                if (want(probe, segment.p_offset, std::min(segment.p_filesz, NAME_ROOM)))
                    probe.stage = Probe::Stage::interpreter;
                return;
            }
        } else if (stage == Probe::Stage::interpreter) {
            const auto* text = reinterpret_cast<const char*>(probe.bytes.data());
            const auto* end = static_cast<const char*>(std::memchr(text, '\0', probe.bytes.size()));
            if (end == nullptr || end == text || text[0] == '/')
                return;
            probe.slot.name.assign(text, end);
            slots_[index_] = std::move(probe.slot);
        }
    }

    std::map<std::size_t, Probe> pending_;
    std::map<std::size_t, LoaderSlot> slots_;
    std::size_t index_ = 0;
    std::uint64_t position_ = 0;
    Probe* current_ = nullptr;
    int passes_ = 0;
};

} // namespace

std::map<std::size_t, LoaderSlot> find_loader_slots(std::span<const std::byte> blob)
{
    SlotFinder finder;
    // Each pass settles at least one more stage of every file left over,
    // and a file has three.
    for (int pass = 0; pass < 3; ++pass) {
        finder.start_pass();
        walk_blob(blob, &finder);
        if (finder.complete())
            return std::move(finder.slots());
    }
    throw Error("internal: interpreter slots still unsettled after three passes");
}

std::string slot_text(const std::string& directory, const LoaderSlot& slot)
{
    return (directory == "/" ? std::string() : directory) + "/" + slot.name;
}

} // namespace zirven
