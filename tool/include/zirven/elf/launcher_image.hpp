// A launcher made from the template launcher without a linker: the template's
// bytes, its payload section grown to hold [u64 length][blob], and everything
// after that section in the file shifted along.
//
// The template was linked so that PAYLOAD_SECTION_NAME ends the last PT_LOAD,
// a read-only segment of its own, and only unloaded bytes (section names,
// symbols, the section header table) follow it in the file. Growing that
// segment then moves nothing that is loaded and no address that code refers to.
#pragma once

#include "zirven/archive/blob_digest.hpp"
#include "zirven/archive/byte_sink.hpp"
#include "zirven/format.h"
#include "zirven/archive/launcher_settings.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/system/posix_io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zirven {

// Where the payload is in a template, and what must move when it grows.
struct PayloadLayout {
    Machine machine;                   // what the template runs on
    std::uint64_t section_offset = 0;  // file offset of the section: the length field
    std::uint64_t section_size = 0;    // length field and blob
    std::size_t section_index = 0;
    std::size_t segment_index = 0;     // the PT_LOAD holding the section
    // Everything after the section shifts by a multiple of this, so that it
    // keeps the alignment that its section or table asks for.
    std::uint64_t tail_alignment = 1;
    // File offset of SETTINGS_SECTION_NAME, SETTINGS_SIZE bytes, all zero in
    // the template; it lies before the payload, so nothing moves it.
    std::uint64_t settings_offset = 0;

    std::uint64_t section_end() const { return section_offset + section_size; }
};

// Checks everything about image that filling it in relies on, the settings
// section included; throws Error
// "<what> '<source>': <why>" otherwise.
PayloadLayout read_payload_layout(std::span<const std::byte> image, const std::filesystem::path& source);

// The launcher being written: the blob's bytes go through write(), straight
// into the file, and finish() completes it. Until then the file is not a
// valid executable; the caller owns the path and removes it on failure.
class LauncherWriter final : public ByteSink {
public:
    // Reads and checks the template, then opens output (which may exist: it
    // is truncated) and writes everything before the blob.
    LauncherWriter(const std::filesystem::path& template_path, const std::filesystem::path& output);
    LauncherWriter(const LauncherWriter&) = delete;
    LauncherWriter& operator=(const LauncherWriter&) = delete;

    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override;
    // Copies the file at blob (to its end) into the payload.
    void write_file(const std::filesystem::path& blob);
    // What finish() writes into the settings section (zero until then, and
    // with empty settings). May be called until finish(). Throws Error when
    // a text does not fit.
    void set_settings(const LauncherSettings& settings);
    // Writes the rest of the template, shifted, and the headers that
    // describe the grown payload; closes the file.
    void finish();

    // The machine that the template, and so the output, runs on.
    Machine machine() const { return layout_.machine; }

    // The digest of the blob's bytes written so far.
    std::uint64_t blob_digest() const { return digest_.value(); }

private:
    // Rewrites the headers in image_ for a payload section of new_size bytes
    // (growth more than before) and a tail moved by shift.
    void describe_grown_payload(std::uint64_t new_size, std::int64_t growth, std::int64_t shift);
    // Writes the padding after the grown section and the moved tail.
    void write_tail(std::uint64_t new_size, std::int64_t shift);

    std::vector<std::byte> image_;
    PayloadLayout layout_;
    OutputFile file_;
    std::uint64_t blob_size_ = 0;
    BlobDigest digest_;
    bool finished_ = false;
};

} // namespace zirven
