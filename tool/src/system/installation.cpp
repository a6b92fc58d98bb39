/*
 * Locates what the tool needs at run time: its own executable, the patchelf program and the path
 * redirection library for a machine. Both lookups start from the directory of the running
 * executable, so a copy installed with the tool wins over one on PATH or in the build tree.
 * Nothing is cached: each call asks the file system again.
 */
#include "zirven/system/installation.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven_template_paths.hpp"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zirven {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& candidate)
{
    // stat follows links, so a link to a program counts. The regular file test is needed because a
    // directory that can be searched passes X_OK too.
    struct stat status {};
    return ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
}

constexpr const char* PATCHELF = "patchelf";

} // namespace

std::optional<fs::path> own_executable()
{
    std::error_code error;
    // The kernel's link names the file that is running, whatever argv[0] says.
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
        // An empty entry in PATH stands for the current directory: "/bin::/opt" tries /bin, then
        // ".", then /opt.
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
    // Without a match the bare name comes back, never an empty string.
    return found ? found->string() : std::string(PATCHELF);
}

fs::path find_redirect_library(std::string_view machine_name)
{
    const std::string name = "libzirven-redirect-" + std::string(machine_name) + ".so";
    std::vector<fs::path> candidates;
    if (const std::optional<fs::path> own = own_directory())
        candidates.push_back((*own / build::REDIRECT_LIBRARY_BESIDE / name).lexically_normal());
    // The function's address is tested before the call: when it is null, only the installed place
    // is searched.
    if (build::build_tree_paths != nullptr)
        if (const std::string_view built = build::build_tree_paths().redirect_libraries; !built.empty())
            candidates.push_back(fs::path(built) / name);
    std::string looked;
    for (const fs::path& candidate : candidates) {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            return candidate;
        looked += (looked.empty() ? "" : ", ") + in_quotes(candidate.native());
    }
    throw Error("no path redirection library for " + std::string(machine_name) + " programs; looked for " +
                (looked.empty() ? std::string("none") : looked));
}

} // namespace zirven
