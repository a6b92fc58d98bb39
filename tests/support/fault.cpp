#include "support/fault.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fault {

using namespace std::chrono_literals;

void FaultTest::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / "zirven-fault-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    // A SIGQUIT may end a launcher or a probe before its handlers are in
    // place: no core files from that.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

void FaultTest::TearDown()
{
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root_, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

fs::path FaultTest::probe_app(const std::vector<std::pair<std::string, std::string>>& files)
{
    fs::path app = root_ / "app";
    fs::create_directories(app);
    fs::copy_file(ZIRVEN_PROBE, app / "probe", fs::copy_options::overwrite_existing);
    for (const auto& [name, content] : files) {
        fs::create_directories((app / name).parent_path());
        std::ofstream(app / name, std::ios::binary) << content;
    }
    return app;
}

fs::path FaultTest::pack(const fs::path& app, const std::string& name)
{
    fs::path out = root_ / name;
    e2e::Result r = e2e::run(e2e::command({ZIRVEN_TOOL, "pack", app.string(), "--main", "probe", "-o", out.string()}),
                             std::chrono::seconds(120));
    EXPECT_EQ(r.code(), 0) << "zirven pack:\n" << r.out << r.err;
    return out;
}

e2e::Launch FaultTest::launch_of(const fs::path& launcher, const std::string& probe, const fs::path& tmpdir) const
{
    e2e::Launch launch = e2e::command({launcher.string()});
    launch.env["TMPDIR"] = tmpdir.string();
    launch.env["PROBE"] = probe;
    return launch;
}

std::vector<std::string> FaultTest::names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(dir, ignored); !ignored && it != fs::directory_iterator(); it.increment(ignored))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// $1 mount point, $2 tmpfs options, $3 read-only bind point or "", then the command.
constexpr const char* MOUNT_SCRIPT = R"(
point=$1; options=$2; bind=$3; shift 3
mount -t tmpfs -o "$options" zirven-fault "$point" || exit 97
if [ -n "$bind" ]; then
    mount --bind "$point" "$bind" && mount -o remount,bind,ro "$bind" || exit 97
fi
"$@"
status=$?
find "$point" -mindepth 1 \( -type d -printf 'left: %P -1\n' \) -o -printf 'left: %P %s\n'
exit $status
)";

} // namespace

e2e::Result run_in_private_mount(const e2e::Launch& launch, const fs::path& mount_point,
                                 const std::string& mount_options, const std::optional<fs::path>& read_only_bind)
{
    e2e::Launch wrapped = launch;
    wrapped.program = "/usr/bin/unshare";
    wrapped.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", MOUNT_SCRIPT, "sh",
                    mount_point.string(), mount_options, read_only_bind ? read_only_bind->string() : "",
                    launch.program};
    wrapped.argv.insert(wrapped.argv.end(), launch.argv.begin() + 1, launch.argv.end());
    return e2e::run(wrapped, LAUNCH_DEADLINE);
}

std::optional<std::string> private_mounts_unavailable(const fs::path& scratch)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        return "/usr/bin/unshare is missing (util-linux)";
    fs::path point = scratch / "mount-check";
    fs::create_directories(point);
    e2e::Launch check = e2e::command({"/usr/bin/true"});
    e2e::Result r = run_in_private_mount(check, point, "size=64k");
    fs::remove(point);
    if (r.code() != 0)
        return "a private mount namespace with a tmpfs is not allowed here (unshare -m, mount -t tmpfs: status " +
               std::to_string(r.code()) + ", " + r.err + ")";
    return std::nullopt;
}

std::vector<std::pair<std::string, long long>> left_on_disk(const std::string& out)
{
    std::vector<std::pair<std::string, long long>> left;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("left: ", 0) != 0)
            continue;
        auto space = line.rfind(' ');
        left.emplace_back(line.substr(6, space - 6), std::stoll(line.substr(space + 1)));
    }
    return left;
}

std::string noise(size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = generator();
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

} // namespace fault
