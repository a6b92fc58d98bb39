// Fixtures shared by the zirven tool tests.
#pragma once

#include "zirven/byte_sink.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zirven_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const fs::path& path);
// Names of the entries of directory, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const fs::path& directory);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A process started in the background, with output thrown away; killed if
// it is still running when the object goes.
class Spawned {
public:
    Spawned(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra_env = {},
            const fs::path& out = "/dev/null", const fs::path& err = "/dev/null");
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    void signal(int signal_number) const;
    // Waits at most deadline; a process still running then is killed and
    // fails the test. Returns the exit status, or 128 + signal.
    int wait(std::chrono::seconds deadline);

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Runs argv with extra_env added to (or replacing in) the environment, and
// waits at most deadline for it; a process still running then is killed and
// fails the test.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra_env = {},
              std::chrono::seconds deadline = std::chrono::seconds(120));

// zirven itself, with TMPDIR pointed at tmpdir.
RunResult run_zirven(const std::vector<std::string>& arguments, const fs::path& tmpdir,
                     const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The stream of one zstd frame, decoded; fails the test unless frame is
// exactly one complete frame.
std::string decode_single_frame(std::span<const std::byte> frame);

struct Section {
    std::uint64_t flags = 0;
    std::string bytes;
};
// A section of an ELF64 file, by name.
std::optional<Section> elf_section(const fs::path& file, const std::string& name);

// The sample application: main bin/start (a shell script), a plain file, an
// empty executable, a link to a file, a link to a directory and a file two
// directories down. sample_stream() is its entry stream, byte for byte.
inline constexpr const char* SAMPLE_MAIN = "bin/start";
void make_sample_app(const fs::path& app_dir);
std::string sample_stream();

// One entry of an entry stream, built by hand.
std::string file_entry(const std::string& name, std::uint8_t flags, const std::string& content);
std::string link_entry(const std::string& name, const std::string& target);

std::span<const std::byte> bytes_of(const std::string& text);

// Collects what a writer produces, for byte-exact comparisons.
class StringSink final : public zirven::ByteSink {
public:
    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override
    {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string text;
};

} // namespace zirven_test
