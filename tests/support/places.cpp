/*
 * Runs a packed file inside another root or directly here, and says beforehand whether a place can
 * be had. in_root only describes a launch: its shell script does the mounts, copies and chroots
 * once the caller runs it, in one private mount namespace for all runs. run_here starts each run
 * itself and joins their output. Either way the runs share one temporary directory and one cache,
 * and the first failure ends them.
 */
#include "support/places.hpp"

#include "support/fault.hpp"
#include "support/roots.hpp"

namespace zirven_test {

namespace {

// set -e: the first failing run ends the loop with its status.
constexpr const char* IN_ROOT_SCRIPT = R"sh(set -e
root=$1 packed=$2 input=$3 runs=$4 kind=$5 product=$6
shift 6
if [ "$kind" = empty ]; then
    mount -t tmpfs -o size=1g,mode=0755 none "$root"
    mkdir "$root/etc"
    echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
fi
mkdir -p "$root/proc" "$root/dev" "$root/tmp"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o size=1g,mode=1777 none "$root/tmp"
cp "$packed" "$root/tmp/packed"
[ -z "$input" ] || cp -R "$input" "$root/tmp/${input##*/}"
run=0
while [ $run -lt "$runs" ]; do
    run=$((run + 1))
    /usr/sbin/chroot "$root" /tmp/packed "$@"
    if [ -n "$product" ]; then
        cp "$root/tmp/${product##*/}" "$product.$run"
        rm "$root/tmp/${product##*/}"
    fi
done)sh";

} // namespace

std::string place_name(Place place)
{
    switch (place) {
    case Place::machine_with_library_path:
        return "MachineWithLibraryPath";
    case Place::empty_root:
        return "EmptyRoot";
    case Place::old_root:
        return "Debian11Root";
    }
    return "?";
}

std::optional<std::string> place_unavailable(Place place, const std::filesystem::path& scratch,
                                             const std::filesystem::path& old_root)
{
    // This place needs no mount and no other root, so it is settled before the build's check,
    // which refuses the others.
    if (place == Place::machine_with_library_path)
        return std::nullopt;
#ifndef ZIRVEN_STATIC_LAUNCHER
    // The sanitizer build: its launchers start only on this machine, as the
    // static launcher is tested to start elsewhere.
    return std::string("launchers of this build are linked against its C library: they start only on this machine");
#endif
    // Both remaining places need mounts. This is asked before the Debian root, since debootstrap
    // may take minutes that are wasted where mounts are refused.
    if (std::optional<std::string> why = private_mounts_unavailable(scratch))
        return why;
    if (place == Place::old_root)
        return debian11_root_unavailable(old_root);
    return std::nullopt;
}

Launch in_root(const std::filesystem::path& root, bool empty, const std::filesystem::path& packed,
               const std::filesystem::path& input, int runs, const std::vector<std::string>& arguments,
               const std::filesystem::path& product)
{
    // The word after the script is its $0, so root is $1 and product is $6. The script shifts
    // those six away and passes the rest to the packed file, so the order here and there must
    // agree.
    Launch launch = command({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", IN_ROOT_SCRIPT,
                             "sh", root.string(), packed.string(), input.string(), std::to_string(runs),
                             empty ? "empty" : "old", product.string()});
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.env["TMPDIR"] = "/tmp";
    launch.env["XDG_CACHE_HOME"] = "/tmp/cache";
    launch.env["HOME"] = "/root";
    launch.env["LD_LIBRARY_PATH"] = std::nullopt;
    return launch;
}

RunResult run_here(const std::filesystem::path& packed, const std::vector<std::string>& arguments, int runs,
                   const std::filesystem::path& scratch,
                   const std::vector<std::pair<std::string, std::string>>& environment,
                   std::chrono::seconds deadline)
{
    std::filesystem::create_directories(scratch / "tmp");
    RunResult r;
    std::string out;
    for (int i = 0; i < runs; ++i) {
        Launch launch = command({packed.string()});
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.env["TMPDIR"] = (scratch / "tmp").string();
        launch.env["XDG_CACHE_HOME"] = (scratch / "cache").string();
        for (const auto& [name, value] : environment)
            launch.env[name] = value;
        r = run(launch, deadline);
        out += r.out;
        if (r.status != 0)
            break;
    }
    // Only the output is joined; status, error text and time are the last run's. If the second of
    // three runs ends with 1, out holds two runs and status is 1.
    r.out = out;
    return r;
}

} // namespace zirven_test
