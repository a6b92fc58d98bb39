// Where the stages of packing push their bytes: each stage is a sink that
// feeds the next, so no stage ever holds the whole payload.
#pragma once

#include "zirven/system/posix_io.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace zirven {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::span<const std::byte> bytes) = 0;

    void write(std::string_view text) { write(std::as_bytes(std::span(text.data(), text.size()))); }
};

// A new file (it must not exist yet), written with short writes and EINTR
// taken care of.
class FileSink final : public ByteSink {
public:
    explicit FileSink(const std::filesystem::path& path);

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override;
    // Reports what close(2) reports: on some file systems a full disk shows
    // only there.
    void close();

private:
    OutputFile file_;
};

} // namespace zirven
