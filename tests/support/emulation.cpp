#include "support/emulation.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven_test {
namespace {

const char* const BINFMT_DIR = "/proc/sys/fs/binfmt_misc";
const char* const ENTRY = "/proc/sys/fs/binfmt_misc/qemu-aarch64";
// Debian's qemu-user-static under the name that tells it that the kernel
// passes argv[0] as given (the P flag) ahead of the program's arguments.
const char* const INTERPRETER = "/usr/libexec/qemu-binfmt/aarch64-binfmt-P";
// 64-bit little-endian ELF executables (ET_EXEC or ET_DYN) for EM_AARCH64,
// in binfmt_misc's escapes.
const char* const REGISTRATION =
    ":qemu-aarch64:M::"
    "\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:"
    "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
    "/usr/libexec/qemu-binfmt/aarch64-binfmt-P:FP";

bool exists(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0;
}

bool write_text(const char* path, const std::string& text, int& error)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    error = errno;
    ::close(fd);
    return ok;
}

bool entry_enabled()
{
    std::ifstream in(ENTRY);
    std::string first;
    return std::getline(in, first) && first == "enabled";
}

std::optional<std::string> set_up()
{
    if (exists(ENTRY) && entry_enabled())
        return std::nullopt;
    if (!exists(INTERPRETER))
        return std::string("aarch64 cases need qemu-user-static (") + INTERPRETER + " is missing)";
    if (::geteuid() != 0)
        return std::string("aarch64 cases need qemu-aarch64 registered with binfmt_misc, which only root can do");
    const std::string register_file = std::string(BINFMT_DIR) + "/register";
    // Mounted by a concurrent test program meanwhile: EBUSY, and the file is there.
    if (!exists(register_file.c_str()) && ::mount("binfmt_misc", BINFMT_DIR, "binfmt_misc", 0, nullptr) != 0 &&
        !exists(register_file.c_str()))
        return std::string("aarch64 cases need binfmt_misc, which cannot be mounted here: ") + std::strerror(errno);
    int error = 0;
    // EEXIST: a concurrent test program registered it first.
    if (!exists(ENTRY) && !write_text(register_file.c_str(), REGISTRATION, error) && error != EEXIST)
        return std::string("aarch64 cases need qemu-aarch64 registered with binfmt_misc, which refused it: ") +
               std::strerror(error);
    if (!entry_enabled() && !write_text(ENTRY, "1", error))
        return std::string("the binfmt_misc entry qemu-aarch64 is disabled and cannot be enabled: ") +
               std::strerror(error);
    return std::nullopt;
}

} // namespace

std::optional<std::string> aarch64_emulation_unavailable()
{
    static const std::optional<std::string> why = set_up();
    return why;
}

} // namespace zirven_test
