// The entry stream that the launcher unpacks (its layout is in
// zirven/format.h): written with names and targets checked as they are
// added, and read back with every check that the launcher relies on.
#pragma once

#include "zirven/archive/byte_sink.hpp"
#include "zirven/format.h"
#include "zirven/archive/zstd_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zirven {

class EntryStreamWriter {
public:
    explicit EntryStreamWriter(ByteSink& out) : out_(out) {}

    void add_file(std::string_view name, bool executable, std::span<const std::byte> content);
    // Streams the regular file at source. Its size and executable bit are
    // taken from the opened file; a file that changes size while it is read
    // is an error, since its size is already written.
    void add_file_from_disk(std::string_view name, const std::filesystem::path& source);
    void add_symlink(std::string_view name, std::string_view target);
    // Writes the terminator; nothing may be added afterwards.
    void finish();

private:
    void write_header(std::string_view name, std::uint8_t flags);
    void write_size(std::uint64_t size);
    void require_open() const;

    ByteSink& out_;
    bool finished_ = false;
};

struct EntryInfo {
    std::string name;
    std::uint8_t flags = 0;
    bool symlink = false;
    bool executable = false;
    std::uint64_t size = 0;  // content bytes; 0 for links
    std::string target;      // links only
};

// Receives the entries of a walk, in stream order.
class EntryVisitor {
public:
    virtual ~EntryVisitor() = default;
    // A symbolic link, or the start of a file whose content follows.
    virtual void entry(const EntryInfo& info) = 0;
    // A piece of the current file's content.
    virtual void content(std::span<const std::byte> bytes) = 0;
    // The current file's content is complete.
    virtual void end_of_file() = 0;
};

// Reads the entry stream that reader decodes, up to and including its
// terminator, handing every entry to visitor (may be null) as it is decoded.
// Returns the number of entries. Throws BlobProblem naming the first
// problem: a truncated entry, a name or target over ENTRY_TEXT_MAX bytes, no
// entry at all, or a name that the launcher would resolve outside its
// directory or through a link that an earlier entry made.
std::size_t read_entry_stream(ZstdFrameReader& reader, EntryVisitor* visitor);

// The first entry's name, checked as read_entry_stream checks it, reading
// no further.
std::string read_first_entry_name(ZstdFrameReader& reader);

} // namespace zirven
