// Files and directories for tests: a scratch directory that cleans up after
// itself, whole-file reads and writes, and the environment put back as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zirven_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when it goes, also where a test took the write permission
// away. In a death test, whose process ends through exit and destroys no
// fixture, it goes when that process ends.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    operator const fs::path&() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

// Removes path and everything below it, restoring write permission first.
void remove_scratch_tree(const fs::path& path);

// Writes content, making missing parent directories; throws when it cannot.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644);

// An executable at path that is only the header of a 64-bit little-endian ELF
// executable for e_machine: enough for whoever reads what machine it is for.
void write_elf_header(const fs::path& path, std::uint16_t e_machine);
// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
// Names of the entries of directory (not recursive), sorted; empty when it
// does not exist.
std::vector<std::string> list_dir(const fs::path& directory);
// Whether anything is there, a dangling link included.
bool exists_no_follow(const fs::path& path);
// Permission bits, links not followed; ~0u when there is nothing.
unsigned file_mode(const fs::path& path);

struct Section {
    std::uint64_t flags = 0;
    std::string bytes;
};
// A section of an ELF64 file, by name.
std::optional<Section> elf_section(const fs::path& file, const std::string& name);

// Sets name to value, or unsets it when there is no value.
void set_env(const char* name, const std::optional<std::string>& value);

// Restores the given environment variables, set or unset, when it goes.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::string> names);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace zirven_test
