// The entry stream that the launcher unpacks: per entry a NUL-terminated
// relative name, one flag byte, then either a NUL-terminated link target or a
// u64 little-endian size and that many content bytes; a lone NUL where the
// next name would start ends it.
#pragma once

#include "zirven/byte_sink.hpp"
#include "zirven/format.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace zirven {

// Throws Error unless name can be an entry name: 1 to 1023 bytes, no NUL, a
// relative path of '/'-separated components none of which is empty, "." or "..".
void check_entry_name(std::string_view name);

// Throws Error unless target fits an entry: at most 1023 bytes, no NUL.
void check_link_target(std::string_view name, std::string_view target);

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

} // namespace zirven
