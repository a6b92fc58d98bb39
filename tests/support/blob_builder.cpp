/*
 * Builds entry streams, blobs and a small application tree as exact bytes that tests can compare
 * or alter. Entries are joined and closed with STREAM_END, and wrap_blob frames what it is given
 * without looking inside. make_sample_app and sample_stream describe one tree and share
 * START_SCRIPT, so they must change together.
 */
#include "support/blob_builder.hpp"

#include "support/files.hpp"

#include <zirven/format.h>

#include <gtest/gtest.h>
#include <random>

namespace zirven_test {

namespace {

void append_le64(std::string& bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

} // namespace

// The eight-byte little-endian size lets content hold NULs, while a NUL inside name would end the
// name early.
std::string file_entry(std::string_view name, std::uint8_t flags, std::string_view content)
{
    std::string entry(name);
    entry += '\0';
    entry += static_cast<char>(flags);
    append_le64(entry, content.size());
    entry += content;
    return entry;
}

std::string link_entry(std::string_view name, std::string_view target, std::uint8_t flags)
{
    std::string entry(name);
    entry += '\0';
    entry += static_cast<char>(flags);
    entry += target;
    entry += '\0';
    return entry;
}

std::string link_entry(std::string_view name, std::string_view target)
{
    return link_entry(name, target, zirven::ENTRY_SYMLINK);
}

// The trailer counts magic and frame but not itself: 3 bytes of magic and a 10-byte frame give 13.
std::string wrap_blob(std::string_view frame)
{
    std::string blob(zirven::BLOB_MAGIC, zirven::BLOB_FRAME_OFFSET);
    blob += frame;
    append_le64(blob, blob.size());
    return blob;
}

std::size_t find_blob(const std::string& file_bytes, const std::string& blob)
{
    std::size_t at = file_bytes.find(blob);
    // Searching from at + 1 also catches an overlapping second copy.
    if (at != std::string::npos && file_bytes.find(blob, at + 1) != std::string::npos)
        ADD_FAILURE() << "the blob is in the file twice";
    return at;
}

// The span borrows text's storage, so text must outlive it unchanged.
std::span<const std::byte> bytes_of(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::vector<std::byte> byte_copy(const std::string& text)
{
    const std::span<const std::byte> bytes = bytes_of(text);
    return {bytes.begin(), bytes.end()};
}

std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = generator();
        // The second bound cuts the last word short: size 10 takes two words and only two bytes of
        // the second.
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

namespace {

const std::string START_SCRIPT = "#!/bin/sh\n"
                                 "printf 'args:%s\\n' \"$*\"\n"
                                 "cat \"$(dirname \"$0\")/../link-to-a\"\n"
                                 "exit 7\n";

} // namespace

void make_sample_app(const std::filesystem::path& app_dir)
{
    write_file(app_dir / "bin/start", START_SCRIPT, 0755);
    write_file(app_dir / "a.txt", "alpha\n", 0644);
    write_file(app_dir / "bin/tool", "", 0700);
    write_file(app_dir / "z/deep/file", "zz", 0600);
    std::filesystem::create_symlink("a.txt", app_dir / "link-to-a");
    std::filesystem::create_symlink("bin", app_dir / "dirlink");
}

std::string sample_stream()
{
    using zirven::ENTRY_EXECUTABLE;
    // The main program comes first and the rest follow in name order. Directories get no entry of
    // their own.
    return file_entry("bin/start", ENTRY_EXECUTABLE, START_SCRIPT) + file_entry("a.txt", 0x00, "alpha\n") +
           file_entry("bin/tool", ENTRY_EXECUTABLE, "") + link_entry("dirlink", "bin") +
           link_entry("link-to-a", "a.txt") + file_entry("z/deep/file", 0x00, "zz") + STREAM_END;
}

} // namespace zirven_test
