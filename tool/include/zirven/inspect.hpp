// Reading a blob back: finding it in a file, decoding its frame and walking
// its entry stream with every check the launcher relies on, and more.
#pragma once

#include "zirven/error.hpp"
#include "zirven/launcher_settings.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zirven {

// The first thing wrong with a blob: damaged data rather than a failure of
// the tool.
class BlobProblem : public Error {
public:
    using Error::Error;
};

// The blob of file: the file itself when it starts with BLOB_MAGIC, the payload
// section of a packed executable when it starts with the ELF magic. Throws
// Error when it is neither or the section is malformed.
std::vector<std::byte> load_blob(const std::filesystem::path& file);

// A file as load_blob reads it, with a packed launcher's settings.
struct LoadedFile {
    std::vector<std::byte> blob;
    bool packed = false;  // a launcher rather than a bare blob
    // A launcher's settings; nothing when its settings section is missing
    // (an older launcher) or damaged, where the launcher uses the built-in
    // template.
    std::optional<LauncherSettings> settings;
    // A launcher's e_machine: what it starts on (elf_machine_text names it).
    std::uint16_t machine = 0;
};
LoadedFile load_file(const std::filesystem::path& file);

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

struct BlobSummary {
    std::size_t entries = 0;
    std::uint64_t decoded_bytes = 0;  // the entry stream, terminator included
    std::uint64_t blob_bytes = 0;
    std::uint64_t window_size = 0;
    bool checksum = false;
};

// Checks the header, the trailer, the frame (and its checksum when it has
// one), every entry, the terminator as the last decoded byte and that the
// frame ends right before the trailer. Entries go to visitor (may be null)
// as they are decoded. Throws BlobProblem naming the first problem.
BlobSummary walk_blob(std::span<const std::byte> blob, EntryVisitor* visitor);

// The name of blob's first entry (the program that the launcher runs),
// decoding no more of the frame than that takes. Throws BlobProblem when the
// framing is damaged, the stream holds no entry or the name breaks the
// launcher's rules.
std::string first_entry_name(std::span<const std::byte> blob);

} // namespace zirven
