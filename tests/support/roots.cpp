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

namespace {

// The suites' package lists in state (made once), then the packages
// unpacked into root. apt runs unsandboxed: its files are the test's.
constexpr const char* MAKE_PACKAGES_ROOT_SCRIPT = R"sh(set -e
state=$1 mirror=$2 root=$3 suite=$4 arch=$5
shift 5
options="-q -o Dir::Etc::SourceList=$state/sources.list -o Dir::Etc::SourceParts=/dev/null
 -o Dir::State::Lists=$state/lists -o Dir::Cache=$state/cache -o Dir::State::status=/dev/null
 -o APT::Architectures::=amd64 -o APT::Architectures::=arm64 -o Debug::NoLocking=1 -o APT::Sandbox::User=root"
if [ ! -f "$state/updated" ]; then
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    : > "$state/sources.list"
    for each in bullseye trixie sid; do
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $each main" >> "$state/sources.list"
    done
    # shellcheck disable=SC2086
    apt-get $options update >&2
    touch "$state/updated"
fi
mkdir -p "$root.debs" "$root"
cd "$root.debs"
for package in "$@"; do
    # shellcheck disable=SC2086
    apt-get $options download "$package:$arch/$suite" >&2
done
for deb in ./*.deb; do
    dpkg -x "$deb" "$root"
done
# The links of a merged /usr, which a system's installation makes.
for each in bin sbin lib lib64; do
    if [ ! -e "$root/$each" ] && [ -d "$root/usr/$each" ]; then
        ln -s "usr/$each" "$root/$each"
    fi
done)sh";

} // namespace

std::optional<std::string> debian_packages_root_unavailable(const fs::path& root, const std::string& suite,
                                                            const std::string& arch,
                                                            const std::vector<std::string>& packages)
{
    const fs::path state = root.parent_path() / "debian-packages";
    std::error_code ignored;
    fs::create_directories(state, ignored);
    // One lock for every such root: they share the package lists.
    const std::string lock_path = state.string() + ".lock";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock " + lock_path + " to make the " + suite + " root";
    }
    std::optional<std::string> why;
    // The mark holds the packages: a root made before the list grew is made again.
    const fs::path made_mark = root / ".zirven-made";
    std::string listed;
    for (const std::string& package : packages)
        listed += package + "\n";
    std::string marked;
    {
        std::ifstream in(made_mark);
        marked.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (marked != listed) {
        const fs::path making = root.string() + ".making";
        fs::remove_all(making, ignored);
        fs::remove_all(making.string() + ".debs", ignored);
        std::vector<std::string> argv{"/bin/sh", "-c", MAKE_PACKAGES_ROOT_SCRIPT, "sh", state.string(),
                                      apt_mirror(), making.string(), suite, arch};
        argv.insert(argv.end(), packages.begin(), packages.end());
        RunResult made = run(command(argv), DEBOOTSTRAP_DEADLINE);
        if (made.status != 0) {
            why = "apt-get download could not fetch " + suite + "'s " + arch + " packages (status " +
                  std::to_string(made.status) + "): " + made.err.substr(made.err.size() > 300 ? made.err.size() - 300 : 0);
        } else {
            fs::remove_all(root, ignored);
            fs::rename(making, root);
            std::ofstream(made_mark) << listed;
        }
        fs::remove_all(making, ignored);
        fs::remove_all(making.string() + ".debs", ignored);
    }
    close(lock);
    return why;
}

} // namespace zirven_test
