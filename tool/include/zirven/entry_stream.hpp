// Writing the entry stream that the launcher unpacks (its layout is in
// zirven/format.h). Names and targets are checked as they are added.
#pragma once

#include "zirven/byte_sink.hpp"
#include "zirven/format.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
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

} // namespace zirven
