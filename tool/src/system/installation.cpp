#include "zirven/system/installation.hpp"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& candidate)
{
    struct stat status {};
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
}

constexpr const char* PATCHELF = "patchelf";

} // namespace

std::optional<fs::path> own_executable()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return self;
}

std::optional<fs::path> own_directory()
{
    const std::optional<fs::path> self = own_executable();
    if (!self)
        return std::nullopt;
    return self->parent_path();
}

std::optional<fs::path> find_on_path(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = directories.find(':');
        const std::string directory(directories.substr(0, colon));
        const fs::path candidate = fs::path(directory.empty() ? "." : directory) / name;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        directories.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> find_patchelf()
{
    if (const std::optional<fs::path> own = own_directory(); own && is_executable_file(*own / PATCHELF))
        return *own / PATCHELF;
    return find_on_path(PATCHELF);
}

std::string patchelf_command()
{
    const std::optional<fs::path> found = find_patchelf();
    return found ? found->string() : std::string(PATCHELF);
}

} // namespace zirven
