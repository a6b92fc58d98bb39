#include "support/roots.hpp"

#include "support/process.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace zirven_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto DEBOOTSTRAP_DEADLINE = 600s;

} // namespace

std::string apt_mirror()
{
    for (const char* file : {"/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // A comment may name another archive (a snapshot) that the
            // machine does not use.
            if (const std::size_t first = line.find_first_not_of(" \t");
                first == std::string::npos || line[first] == '#')
                continue;
            std::istringstream words(line);
            std::string word;
            while (words >> word)
                if (word.rfind("http://", 0) == 0 || word.rfind("https://", 0) == 0)
                    return word;
        }
    }
    return "http://deb.debian.org/debian";
}

namespace {

// Makes the root unless it is there; why it cannot be had, or nothing.
std::optional<std::string> make_debian11_root(const fs::path& root)
{
    // Test processes run side by side: one makes the root, the others wait
    // for it (the lock goes with the descriptor).
    // The root may be another build tree's that has not made it yet.
    std::error_code no_parent;
    fs::create_directories(root.parent_path(), no_parent);
    const std::string lock_path = root.string() + ".lock";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock " + lock_path + " to make the Debian 11 root";
    }
    std::optional<std::string> why;
    if (fs::exists(root / "usr/bin/env")) {
        // made by an earlier run
    } else if (access("/usr/sbin/debootstrap", X_OK) != 0) {
        why = "debootstrap is missing: no Debian 11 root to run in";
    } else {
        const fs::path making = root.string() + ".making";
        std::error_code ignored;
        fs::remove_all(making, ignored);
        RunResult made = run(command({"/usr/sbin/debootstrap", "--variant=minbase", "bullseye", making.string(),
                                      apt_mirror()}),
                             DEBOOTSTRAP_DEADLINE);
        if (made.status != 0 || !fs::exists(making / "usr/bin/env"))
            why = "debootstrap could not make a Debian 11 root (status " + std::to_string(made.status) +
                  "): " + made.err.substr(0, 300);
        else
            fs::rename(making, root);
    }
    close(lock);
    return why;
}

} // namespace

std::optional<std::string> debian11_root_unavailable(const fs::path& root)
{
    static const std::optional<std::string> known = make_debian11_root(root);
    return known;
}

} // namespace zirven_test
