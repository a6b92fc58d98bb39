#include "support/packed_fixtures.hpp"

#include "support/process.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zirven_test {

namespace fs = std::filesystem;

namespace {

// FNV-1a over text: a stable name for what was asked, the same in every
// test program.
std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = 14695981039346656037ull)
{
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// What the pack depends on besides its arguments: the tool and the template
// launcher as built (size and change time).
std::string build_identity()
{
    std::string identity;
    for (const char* path : {ZIRVEN_TOOL, ZIRVEN_PACKED_TEMPLATE}) {
        struct stat status {};
        if (::stat(path, &status) == 0)
            identity += std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                        std::to_string(status.st_mtim.tv_nsec) + ";";
    }
    return identity;
}

// A lock on path held while this lives (flock: released when the process
// ends, however it ends).
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

} // namespace

std::string fixture_name(const std::string& label, const std::string& text)
{
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fnv1a(text)));
    return label + "-" + digits;
}

std::optional<fs::path> made_once(const std::string& name, const Maker& make, std::string* error)
{
    const fs::path directory = ZIRVEN_TEST_PACKS;
    const fs::path output = directory / name;
    std::error_code failed;
    fs::create_directories(directory, failed);
    fs::permissions(directory, fs::perms(0755), failed);
    const FileLock lock(directory / (name + ".lock"));
    if (fs::exists(output))
        return output;
    const fs::path partial = directory / (name + ".partial");
    fs::remove_all(partial, failed);
    std::optional<std::string> why = make(partial);
    if (!why && ::rename(partial.c_str(), output.c_str()) != 0)
        why = "cannot rename " + partial.string() + ": " + std::strerror(errno);
    if (why) {
        if (error != nullptr)
            *error = *why;
        fs::remove_all(partial, failed);
        return std::nullopt;
    }
    return output;
}

std::optional<fs::path> packed_once(const std::vector<std::string>& arguments, std::string* error)
{
    std::string key = build_identity();
    std::string label = "packed";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        key += '\0' + arguments[i];
        // Named after the program, for whoever looks into the directory.
        if (arguments[i] == "--program" && i + 1 < arguments.size())
            label = fs::path(arguments[i + 1]).filename().string();
    }
    const fs::path tmpdir = fs::path(ZIRVEN_TEST_PACKS) / "tmp";
    return made_once(
        fixture_name(label, key),
        [&](const fs::path& partial) -> std::optional<std::string> {
            std::error_code failed;
            fs::create_directories(tmpdir, failed);
            // Right after "pack": arguments may end with "--" and a start command.
            std::vector<std::string> pack = arguments;
            pack.insert(pack.begin() + (pack.empty() ? 0 : 1), {"-o", partial.string()});
            const RunResult r = run_zirven(pack, tmpdir, {});
            if (r.status != 0)
                return "zirven pack ended with status " + std::to_string(r.status) + ": " + r.err;
            return std::nullopt;
        },
        error);
}

} // namespace zirven_test
