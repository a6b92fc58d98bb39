// Roots laid out as other distributions lay out glibc, made from this
// machine's files with an ld.so.cache of their own (ldconfig -r): Fedora's
// (every library in /usr/lib64, /lib64 a link to it) and Arch's (every
// library in /usr/lib). Their libc names the gconv directory of its layout,
// as a libc built there does. A program that converts character sets (the
// gconv modules come from where the root's libc says) and one that uses a
// recipe (file, with libmagic's database) are packed from each and run in
// an empty root.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/places.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

// Copies the programs, their libraries (as ldd finds them here), glibc's
// gconv modules, the unwinder that it loads by itself and libmagic's database into the root at $1, with libraries
// in $2 (below the root) and /lib64 a link to it; then points libc's gconv
// directory at $2/gconv (the rest of the string NUL) and makes the cache.
constexpr const char* MAKE_LAYOUT_SCRIPT = R"sh(set -e
root=$1 lib=$2
triplet=/usr/lib/x86_64-linux-gnu
mkdir -p "$root/$lib" "$root/usr/bin" "$root/etc" "$root/usr/share" "$root/usr/lib/file"
[ "$lib" = usr/lib64 ] && ln -s usr/lib64 "$root/lib64"
[ "$lib" = usr/lib ] && ln -s usr/lib "$root/lib64"
for program in /usr/bin/iconv /usr/bin/file; do
    cp "$program" "$root/usr/bin/"
    for library in $(ldd "$program" | sed -n 's|.*=> \(/[^ ]*\) .*|\1|p'); do
        cp -L "$library" "$root/$lib/"
    done
done
cp -L /lib64/ld-linux-x86-64.so.2 "$triplet/libgcc_s.so.1" "$triplet/libdl.so.2" "$root/$lib/"
cp -r "$triplet/gconv" "$root/$lib/gconv"
cp -rL /usr/lib/file/. "$root/usr/lib/file/"
cp -r /usr/share/misc "$root/usr/share/" 2>/dev/null || true
/usr/bin/python3 - "$root/$lib/libc.so.6" "/$lib/gconv" <<'PY'
import sys
path, gconv = sys.argv[1], sys.argv[2].encode()
data = bytearray(open(path, 'rb').read())
for old, new in ((b'/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache\0', gconv + b'/gconv-modules.cache'),
                 (b'/usr/lib/x86_64-linux-gnu/gconv\0', gconv)):
    at = data.find(old)
    assert at >= 0, old
    data[at:at + len(old)] = new + b'\0' * (len(old) - len(new))
open(path, 'wb').write(bytes(data))
PY
echo "/$lib" > "$root/etc/ld.so.conf"
ldconfig -r "$root"
)sh";

struct Layout {
    const char* label;
    const char* lib;  // where it keeps every library
};

const Layout LAYOUTS[] = {{"FedoraLib64", "usr/lib64"}, {"ArchUsrLib", "usr/lib"}};

struct LayoutProgram {
    const char* label;
    std::string program;
    std::vector<std::string> arguments;
    std::string expected;
};

const LayoutProgram PROGRAMS[] = {
    {"iconvEbcdic", "/usr/bin/iconv", {"-f", "ASCII", "-t", "EBCDIC-US", "/tmp/in.txt"}, "\x88\x85\x93\x93\x96\x25"},
    {"file", "/usr/bin/file", {"-b", "/tmp/in.txt"}, "ASCII text\n"},
};

class LaidOutRoot : public testing::TestWithParam<std::tuple<Layout, LayoutProgram>> {
protected:
    ScratchDir scratch_;
};

TEST_P(LaidOutRoot, PacksWhatTheRootSaysAndRunsInAnEmptyRoot)
{
    const auto& [layout, program] = GetParam();
    for (const char* needed : {"/usr/bin/iconv", "/usr/bin/file", "/usr/sbin/ldconfig"})
        if (access(needed, X_OK) != 0)
            GTEST_SKIP() << needed << " is not installed (make deps installs it)";
    if (std::optional<std::string> why = place_unavailable(Place::empty_root, scratch_, {}))
        GTEST_SKIP() << *why;
    const fs::path root = scratch_ / "layout";
    RunResult made = run(command({"/bin/sh", "-c", MAKE_LAYOUT_SCRIPT, "sh", root.string(), layout.lib}), LAUNCH_DEADLINE);
    ASSERT_EQ(made.status, 0) << made.err;

    const fs::path output = scratch_ / "packed";
    fs::create_directories(scratch_ / "tmp");
    RunResult packed = run_zirven({"pack", "--root", root.string(), "--program", program.program, "-o", output.string(),
                                   "--level", "1", "-q"},
                                  scratch_ / "tmp");
    ASSERT_EQ(packed.status, 0) << packed.err;

    const fs::path place = scratch_ / "root";
    fs::create_directories(place);
    write_file(scratch_ / "in.txt", "hello\n");
    RunResult r = run(in_root(place, true, output, scratch_ / "in.txt", 2, program.arguments), LAUNCH_DEADLINE);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, program.expected + program.expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Layouts, LaidOutRoot, testing::Combine(testing::ValuesIn(LAYOUTS), testing::ValuesIn(PROGRAMS)),
                         [](const testing::TestParamInfo<std::tuple<Layout, LayoutProgram>>& info) {
                             return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

} // namespace
} // namespace zirven_test
