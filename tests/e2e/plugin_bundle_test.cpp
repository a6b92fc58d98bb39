// Programs that find their modules, plugins, helper programs and data by
// absolute paths compiled into them or their libraries: perl's modules and
// their XS libraries, ImageMagick's coders and configuration, libmagic's
// database (the recipes' families), and programs that no recipe knows:
// graphviz's plugins, lua's and gawk's C modules, ruby's library and
// encodings, tcl's init.tcl, git's helpers, cc1 of cpp, sox's format
// modules, the data of units, groff and bison, groff's and bison's helper
// programs, python's standard library. Packed with --program alone, each
// carries those trees and reads them from the bundle: in an empty root, where nothing else is; in the Debian 11 root,
// where older copies stand at some of the same paths; and here, where the
// machine's own copies stand at all of them and the variables that the
// programs read (PERL5LIB, MAGICK_CODER_MODULE_PATH, MAGICK_CONFIGURE_PATH,
// MAGIC) name them as well. strace shows that the bundled program opens no
// file of the machine's, and a machine program that the bundled perl starts
// gets those variables as they were and none that leads it into the bundle.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/packed_fixtures.hpp"
#include "support/places.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

constexpr const char* INPUT_TOKEN = "{INPUT}";
// Stands, anywhere in an argument, for the directory of the inputs.
constexpr std::string_view INPUTS_TOKEN = "{IN}";
constexpr const char* MACHINE_LIBRARY_DIRECTORY = "/usr/lib/x86_64-linux-gnu";
constexpr std::string_view CHILD_PREFIX = "child: ";

// --- The input: a PNG file written here ----------------------------------------

std::uint32_t crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

std::uint32_t adler32(std::string_view bytes)
{
    std::uint32_t a = 1, b = 0;
    for (const char byte : bytes) {
        a = (a + static_cast<unsigned char>(byte)) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
}

std::string png_chunk(std::string_view type, const std::string& data)
{
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type) + data;
    chunk += typed;
    put_be32(chunk, crc32(typed));
    return chunk;
}

// A 4x4 picture, 8-bit RGB, every pixel a different colour (so that a
// resize computes something), its rows in one stored deflate block: no
// library and no program of the machine makes it.
std::string small_png()
{
    constexpr std::uint32_t SIDE = 4;
    std::string rows;
    for (std::uint32_t y = 0; y < SIDE; ++y) {
        rows.push_back('\0'); // filter: none
        for (std::uint32_t x = 0; x < SIDE; ++x) {
            rows.push_back(static_cast<char>(x * 64 + y * 8));
            rows.push_back(static_cast<char>(255 - y * 60));
            rows.push_back(static_cast<char>((x + y) * 30));
        }
    }
    std::string zlib = {'\x78', '\x01', '\x01'}; // deflate, no preset dictionary; one final stored block
    const auto length = static_cast<std::uint16_t>(rows.size());
    for (const std::uint16_t half : {length, static_cast<std::uint16_t>(~length)}) {
        zlib.push_back(static_cast<char>(half & 0xffu));
        zlib.push_back(static_cast<char>(half >> 8));
    }
    zlib += rows;
    put_be32(zlib, adler32(rows));

    std::string header;
    put_be32(header, SIDE);
    put_be32(header, SIDE);
    header += std::string{'\x08', '\x02', '\x00', '\x00', '\x00'}; // 8 bits, RGB, deflate, filters, no interlace
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", zlib) +
           png_chunk("IEND", "");
}

// The inputs of every case, in directory: the PNG file (INPUT_TOKEN), a
// graph, a manual page, a grammar, a Tcl script, a C file, and a git
// repository with one commit where the machine has git.
void write_inputs(const fs::path& directory)
{
    fs::create_directories(directory);
    write_file(directory / "in.png", small_png());
    write_file(directory / "g.dot", "digraph { a -> b; b -> c; a -> c }\n");
    write_file(directory / "m.1", ".TH ZIRVEN 1\n.SH NAME\nzirven \\- one file\n.SH DESCRIPTION\n.B zirven\npacks.\n");
    write_file(directory / "p.y", "%%\nlist: %empty | list 'a';\n%%\n");
    write_file(directory / "t.tcl", "puts [clock format 0 -gmt 1]\nputs [string totitle [file tail [info library]]]\n");
    write_file(directory / "c.c", "#include <stddef.h>\n#define SIZE sizeof(size_t)\nint n = SIZE; ptrdiff_t d;\n");
    if (access("/usr/bin/git", X_OK) == 0) {
        const fs::path repository = directory / "repo";
        Launch init = command({"/usr/bin/git", "init", "-q", "-b", "main", repository.string()});
        ASSERT_EQ(run(init).status, 0);
        write_file(repository / "f", "one\n");
        Launch commit = command({"/usr/bin/git", "-C", repository.string(), "-c", "user.name=z", "-c",
                                 "user.email=z@z.invalid", "commit", "-q", "--allow-empty", "-m", "one"});
        commit.env["GIT_AUTHOR_DATE"] = commit.env["GIT_COMMITTER_DATE"] = "2026-01-01T00:00:00Z";
        ASSERT_EQ(run(commit).status, 0);
    }
}

// --- The machine's own copies ----------------------------------------------------

// The first directory below parent whose name begins with prefix and that
// holds inside, or nothing.
std::optional<fs::path> directory_below(const fs::path& parent, std::string_view prefix, const fs::path& inside)
{
    std::vector<std::string> names = list_dir(parent);
    for (const std::string& name : names)
        if (name.rfind(prefix, 0) == 0 && fs::is_directory(parent / name / inside))
            return parent / name;
    return std::nullopt;
}

// ImageMagick's coder modules (…/ImageMagick-6.9.11/modules-Q16/coders), or nothing.
std::optional<fs::path> machine_coders()
{
    std::optional<fs::path> library = directory_below(MACHINE_LIBRARY_DIRECTORY, "ImageMagick-", "modules-Q16/coders");
    if (!library)
        return std::nullopt;
    return *library / "modules-Q16/coders";
}

// The variables that the programs read, each naming the machine's own copy
// of what it looks for: every directory of the machine's perl's @INC, the
// coder modules and configuration of ImageMagick, libmagic's database. A
// name whose copy is missing is left out.
std::vector<std::pair<std::string, std::string>> machine_variables()
{
    std::vector<std::pair<std::string, std::string>> variables;
    if (access("/usr/bin/perl", X_OK) == 0) {
        RunResult inc = run(command({"/usr/bin/perl", "-e", "print join ':', grep { -d } @INC"}));
        if (inc.status == 0 && !inc.out.empty())
            variables.emplace_back("PERL5LIB", inc.out);
    }
    if (std::optional<fs::path> coders = machine_coders())
        variables.emplace_back("MAGICK_CODER_MODULE_PATH", coders->string());
    if (std::optional<fs::path> configuration = directory_below("/etc", "ImageMagick-", "."))
        variables.emplace_back("MAGICK_CONFIGURE_PATH", configuration->string());
    if (fs::exists("/usr/share/misc/magic.mgc"))
        variables.emplace_back("MAGIC", "/usr/share/misc/magic.mgc");
    return variables;
}

// Names that the machine's perl, ImageMagick, libmagic, loader and glibc
// read (the variables' names in their binaries): none of them may lead a
// machine program into a bundle.
const char* const NAMES_THE_MACHINE_READS[] = {
    "PERL5LIB", "PERLLIB", "PERL5OPT", "PERL5DB", "PERLIO", "MAGICK_CODER_MODULE_PATH", "MAGICK_CODER_FILTER_PATH",
    "MAGICK_CONFIGURE_PATH", "MAGICK_HOME", "MAGICK_FONT_PATH", "MAGICK_TEMPORARY_PATH", "MAGIC", "LD_LIBRARY_PATH",
    "LD_PRELOAD", "GCONV_PATH", "LOCPATH", "NLSPATH", "PATH"};

// What a bundled program may still open of the machine: its settings for
// the time zone and for users and groups, which a program follows wherever
// it runs and which hold no code and no data of a library. The loader's
// cache and preload list, the libraries, perl's modules, ImageMagick's
// coders and configuration and libmagic's database are not among them.
// And the machine program that the perl case's script itself looks for and
// starts.
// Directories that stay the machine's for every bundle and hold no code:
// the user's language and time zone, the machine's certificates and
// OpenSSL's settings.
const char* const MACHINE_DIRECTORIES_ALLOWED[] = {"/usr/share/locale", "/usr/lib/ssl",         "/etc/ssl",
                                                    "/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/zoneinfo",
                                                    "/usr/local/etc/zoneinfo"};

const char* const MACHINE_FILES_ALLOWED[] = {"/etc/localtime", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf",
                                             "/usr/bin/env"};

bool at_or_below(const std::string& path, std::string_view directory)
{
    return path.rfind(directory, 0) == 0 && (path.size() == directory.size() || path[directory.size()] == '/');
}

// allowed: what the case's program may also read of the machine, as
// zirven leaves it there (the system's C headers, its configuration files
// directly in /etc).
bool of_the_machine(const std::string& path, const std::vector<std::string>& allowed)
{
    for (const std::string& directory : allowed)
        if (at_or_below(path, directory))
            return false;
    for (const std::string_view directory : MACHINE_DIRECTORIES_ALLOWED)
        if (at_or_below(path, directory))
            return false;
    for (const std::string_view directory : {"/usr", "/lib", "/lib64", "/etc", "/bin", "/sbin"})
        if (at_or_below(path, directory))
            return std::find(std::begin(MACHINE_FILES_ALLOWED), std::end(MACHINE_FILES_ALLOWED), path) ==
                   std::end(MACHINE_FILES_ALLOWED);
    return false;
}

// The first quoted string of an strace line, unescaped only as far as \" and \\.
std::optional<std::string> first_quoted(const std::string& line)
{
    std::size_t at = line.find('"');
    if (at == std::string::npos)
        return std::nullopt;
    std::string text;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        text.push_back(line[at]);
    }
    return text;
}

// The result of a finished call in an strace line ("... ) = 3"), or nothing.
std::optional<long> call_result(const std::string& line)
{
    const std::size_t at = line.rfind(") = ");
    if (at == std::string::npos)
        return std::nullopt;
    try {
        return std::stol(line.substr(at + 4));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The paths of the machine, outside MACHINE_FILES_ALLOWED, that bundled
// programs tried in a run, whether or not they were there (a path tried
// where it is missing here is opened where it exists), from the files of
// strace -ff -e trace=open,openat,execve,stat,newfstatat,access in traces
// (one per process): in each process,
// from its execution of a program inside bundle (the directory that the
// bundle unpacks into) up to its execution of one outside (a machine program
// that the bundled one starts, whose opens are its own). The launcher's own
// opens before that are not counted: the launcher of a build linked against
// its C library (the sanitizer build) loads that library from the machine.
// Paths relative to the working directory are resolved against this
// process's, which the run shares.
struct TracedRun {
    bool bundled_program_ran = false; // else nothing was looked at
    std::vector<std::string> opened;  // "<trace file>: <path>"
};

TracedRun machine_files_opened(const fs::path& traces, const fs::path& bundle, const std::vector<std::string>& allowed)
{
    TracedRun traced;
    for (const std::string& name : list_dir(traces)) {
        std::istringstream trace(read_file(traces / name));
        bool bundled = false;
        for (std::string line; std::getline(trace, line);) {
            const bool exec = line.rfind("execve(", 0) == 0;
            const bool looks = line.rfind("openat(AT_FDCWD, ", 0) == 0 || line.rfind("open(", 0) == 0 ||
                               line.rfind("stat(", 0) == 0 || line.rfind("newfstatat(AT_FDCWD, ", 0) == 0 ||
                               line.rfind("access(", 0) == 0;
            if (!exec && !looks)
                continue;
            std::optional<std::string> path = first_quoted(line);
            std::optional<long> result = call_result(line);
            // An execve that failed started nothing; any other call tried
            // the path, there or not.
            if (!path || !result || (exec && *result < 0))
                continue;
            const fs::path full = fs::path(*path).is_absolute() ? fs::path(*path) : fs::current_path() / *path;
            const std::string resolved = full.lexically_normal().string();
            if (exec) {
                bundled = at_or_below(resolved, bundle.string());
                traced.bundled_program_ran = traced.bundled_program_ran || bundled;
            } else if (bundled && of_the_machine(resolved, allowed)) {
                traced.opened.push_back(name + ": " + resolved);
            }
        }
    }
    return traced;
}

// Why strace cannot trace a program here, or nothing.
std::optional<std::string> strace_unavailable()
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return std::string("/usr/bin/strace is not installed (make test installs it)");
    RunResult r = run(command({"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=execve", "--", "/bin/true"}));
    if (r.status != 0)
        return "strace cannot trace a program here (status " + std::to_string(r.status) + "): " + r.err;
    return std::nullopt;
}

// Output without the lines of the machine program that the bundled perl
// starts, and those lines' "NAME=VALUE"; the rest byte for byte (a PNG
// image or a FLAC stream too).
std::pair<std::string, std::vector<std::string>> split_child_lines(const std::string& out)
{
    std::string own;
    std::vector<std::string> child;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const std::string_view line(out.data() + at, end - at);
        if (line.substr(0, CHILD_PREFIX.size()) == CHILD_PREFIX)
            child.emplace_back(line.substr(CHILD_PREFIX.size()));
        else
            own.append(out, at, std::min(end + 1, out.size()) - at);
        at = end + 1;
    }
    return {own, child};
}

// --- The table -------------------------------------------------------------------

// Modules from perl's three trees: Digest::SHA and its XS library in the
// architecture's directory, Digest::base in the shared one, POSIX and its XS
// library in perl-base (which the Debian 11 root has too, of another perl).
// Then a machine program, where there is one, prints its environment.
constexpr const char* PERL_SCRIPT =
    R"pl(print Digest::SHA::sha1_hex("abc"), " ", POSIX::floor(2.5), "\n";
print "child: $_" for -x "/usr/bin/env" ? `/usr/bin/env` : ();)pl";

struct PluginCase {
    const char* label;
    std::string program;                // on this machine
    std::vector<std::string> arguments; // {INPUT} becomes the PNG file in the place
    std::string expected;               // how the output of the machine's own program begins (the bundled one
                                        // must print that output, byte for byte)
    bool starts_env;                    // runs /usr/bin/env where there is one
    std::vector<std::string> machine_allowed = {};  // what stays the machine's and the program reads
    std::vector<std::string> pack_options = {};     // beside --program
};

const PluginCase PLUGIN_CASES[] = {
    {"perl", "/usr/bin/perl", {"-MDigest::SHA", "-MPOSIX", "-e", PERL_SCRIPT},
     "a9993e364706816aba3e25717850c26c9cd0d89d 2\n", true},
    // Debian's convert (/usr/local/bin may hold a stand-in of that name).
    {"convert", "/usr/bin/convert", {INPUT_TOKEN, "-resize", "2x2", "txt:-"},
     "# ImageMagick pixel enumeration: 2,2,", false},
    {"file", "/usr/bin/file", {"-b", INPUT_TOKEN}, "PNG image data, 4 x 4, 8-bit/color RGB", false},
    // No recipe knows these: what they carry is learnt from the paths
    // compiled into them and their libraries, and from their packages.
    {"dot_svg", "/usr/bin/dot", {"-Tsvg", "{IN}/g.dot"}, "<?xml", false},
    {"dot_png", "/usr/bin/dot", {"-Tpng", "{IN}/g.dot"}, "\x89PNG", false},
    {"lua_cjson", "/usr/bin/lua5.4", {"-e", "print(require('cjson').encode({1, 2, 3}))"}, "[1,2,3]", false},
    {"gawk_ordchr", "/usr/bin/gawk", {"-l", "ordchr", "BEGIN { print ord(\"A\"), chr(66) }"}, "65 B", false},
    // rubygems looks for gems where its Debian integration, a Ruby file,
    // names them: no object holds those paths.
    {"ruby_json", "/usr/bin/ruby", {"-rjson", "-e", "puts JSON.generate({'a' => [1, 'b']})"}, "{\"a\":[1,\"b\"]}",
     false, {"/usr/share/rubygems-integration", "/usr/lib/x86_64-linux-gnu/rubygems-integration", "/usr/local/lib/ruby"}},
    // tcl's package path ends with the machine's general /usr/lib.
    {"tclsh", "/usr/bin/tclsh", {"{IN}/t.tcl"}, "Thu Jan 01 00:00:00 GMT 1970", false, {"/usr/lib/tclIndex"}},
    {"git_ls_remote", "/usr/bin/git", {"ls-remote", "{IN}/repo"}, "", false, {"/etc/gitconfig"}},
    // The system's headers and library directories stay the machine's.
    {"cpp", "/usr/bin/cpp", {"-P", "{IN}/c.c"}, "typedef", false,
     {"/usr/include", "/usr/local/include", "/usr/lib/", "/lib/", "/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/",
      "/usr/lib/x86_64-linux-gnu/12/", "/lib/x86_64-linux-gnu/12/"}},
    {"sox_flac", "/usr/bin/sox", {"-n", "-r", "8000", "-c", "1", "-t", "flac", "-", "synth", "0.05", "sine", "440"},
     "fLaC", false},
    {"units", "/usr/bin/units", {"-t", "1 mile", "km"}, "1.609344", false},
    {"groff_man", "/usr/bin/groff", {"-man", "-Tascii", "{IN}/m.1"}, "ZIRVEN(1)", false},
    {"bison", "/usr/bin/bison", {"-l", "-o", "/dev/stdout", "{IN}/p.y"}, "/* A Bison parser", false},
    // python3's standard library, beside its bin/ directory.
    {"python3", "/usr/bin/python3",
     {"-c", "import json, decimal, sqlite3; print(json.dumps([str(decimal.Decimal('0.1') * 3), "
            "sqlite3.connect(':memory:').execute('select 6 * 7').fetchone()[0]]))"},
     "[\"0.3\", 42]", false},
    // A module of the machine's dist-packages, carried by the one option
    // that the documentation gives, with its extension modules' libraries.
    {"python3_numpy", "/usr/bin/python3",
     {"-c", "import numpy, sys; print(numpy.arange(6).reshape(2, 3).sum(), numpy.__file__.startswith(sys.prefix))"},
     "15 True", false, {}, {"--add", "/usr/lib/python3/dist-packages/numpy:lib/python3/dist-packages/numpy"}},
};

enum class Mode { cached, per_run };

std::string mode_name(Mode mode)
{
    return mode == Mode::cached ? "Cached" : "PerRun";
}

void PrintTo(Mode mode, std::ostream* out)
{
    *out << mode_name(mode);
}

// The cached mode (a bundle's default) runs twice: unpacking, then the copy in place.
int runs_of(Mode mode)
{
    return mode == Mode::cached ? 2 : 1;
}

// arguments with INPUT_TOKEN made the PNG file and INPUTS_TOKEN the
// directory of the inputs.
std::vector<std::string> with_input(const std::vector<std::string>& arguments, const std::string& inputs)
{
    std::vector<std::string> replaced;
    for (std::string argument : arguments) {
        if (argument == INPUT_TOKEN)
            argument = inputs + "/in.png";
        for (std::size_t at = argument.find(INPUTS_TOKEN); at != std::string::npos;
             at = argument.find(INPUTS_TOKEN, at + inputs.size()))
            argument.replace(at, INPUTS_TOKEN.size(), inputs);
        replaced.push_back(argument);
    }
    return replaced;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "  " + line + "\n";
    return text;
}

class PluginBundle : public testing::TestWithParam<std::tuple<PluginCase, Mode, Place>> {
protected:
    // The case's program packed in the mode, once for every place (and for
    // directory_bytes_test.cpp, which packs some of the same programs).
    static fs::path packed(const PluginCase& c, Mode mode)
    {
        std::vector<std::string> arguments{"pack", "--program", c.program, "--level", "1", "-q"};
        arguments.insert(arguments.end(), c.pack_options.begin(), c.pack_options.end());
        if (mode == Mode::per_run)
            arguments.push_back("--per-run");
        std::string error;
        const std::optional<fs::path> output = zirven_test::packed_once(arguments, &error);
        EXPECT_TRUE(output.has_value()) << error;
        return output.value_or(fs::path());
    }

    ScratchDir place_;
};

// The bundled program prints what the machine's own prints. Here, under
// strace, it opens none of the machine's copies of its modules, coders and
// data, though its variables name them; and wherever a machine program that
// the bundled perl starts can run, that program gets those variables as
// they were and no variable it reads that leads into the bundle.
TEST_P(PluginBundle, FindsItsModulesAndDataInTheBundle)
{
    const auto& [c, mode, place] = GetParam();
    if (access(c.program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not installed (make test installs it)";
    for (const std::string& option : c.pack_options)
        if (const std::size_t colon = option.find(':'); option[0] == '/' && !fs::exists(option.substr(0, colon)))
            GTEST_SKIP() << option.substr(0, colon) << " is not installed (make test installs it)";
    if (std::optional<std::string> why = place_unavailable(place, place_, ZIRVEN_OLD_ROOT))
        GTEST_SKIP() << *why;
    const bool machine = place == Place::machine_with_library_path;
    if (machine)
        if (std::optional<std::string> why = strace_unavailable())
            GTEST_SKIP() << *why;

    const fs::path input = place_ / "in";
    ASSERT_NO_FATAL_FAILURE(write_inputs(input));
    fs::create_directories(place_ / "home");
    fs::create_directories(place_ / "tmp");
    // The C locale is glibc's own: no locale file of any machine is read
    // (the locale files are not the plugins' trees, and not this table's).
    // The programs' variables come not from this process's environment:
    // the machine place sets its own.
    // The machine's compiler settings (a library path for its own gcc) are
    // no business of the bundled cpp.
    std::map<std::string, std::optional<std::string>> environment{
        {"LC_ALL", "C"}, {"LIBRARY_PATH", std::nullopt}, {"CPATH", std::nullopt}, {"COMPILER_PATH", std::nullopt},
        {"GCC_EXEC_PREFIX", std::nullopt}, {"C_INCLUDE_PATH", std::nullopt}};
    for (const char* name : NAMES_THE_MACHINE_READS)
        if (std::string_view(name) != "PATH" && std::string_view(name) != "LD_LIBRARY_PATH")
            environment[name] = std::nullopt;

    Launch reference = command({c.program});
    for (const std::string& argument : with_input(c.arguments, input.string()))
        reference.argv.push_back(argument);
    reference.env = environment;
    reference.env["HOME"] = (place_ / "home").string();
    const RunResult own = run(reference, LAUNCH_DEADLINE);
    const std::string expected = split_child_lines(own.out).first;
    ASSERT_EQ(own.status, 0) << "the machine's own " << c.program << ": " << own.err;
    ASSERT_EQ(expected.rfind(c.expected, 0), 0u) << "the machine's own " << c.program << " printed " << own.out;

    const fs::path program = packed(c, mode);
    ASSERT_TRUE(fs::exists(program));
    const int runs = runs_of(mode);
    std::vector<std::pair<std::string, std::string>> variables;
    if (machine)
        variables = machine_variables();
    std::vector<std::string> bundle_directories; // where the bundle unpacks in the place
    RunResult r;
    if (machine) {
        for (const auto& [name, value] : variables)
            environment[name] = value;
        environment["LD_LIBRARY_PATH"] = MACHINE_LIBRARIES;
        environment["TMPDIR"] = (place_ / "tmp").string();
        environment["XDG_CACHE_HOME"] = (place_ / "cache").string();
        environment["HOME"] = (place_ / "home").string();
        bundle_directories = {(place_ / "tmp").string() + "/", (place_ / "cache").string() + "/"};
        for (int i = 1; i <= runs; ++i) {
            const fs::path traces = place_ / ("traces-" + std::to_string(i));
            fs::create_directories(traces);
            Launch launch = command({"/usr/bin/strace", "-ff", "-o", (traces / "trace").string(), "-e",
                                     "trace=open,openat,execve,stat,newfstatat,access", "--", program.string()});
            for (const std::string& argument : with_input(c.arguments, input.string()))
                launch.argv.push_back(argument);
            launch.env = environment;
            launch.env[TRACED_SANITIZER_VARIABLE] = TRACED_SANITIZER_OPTIONS;
            RunResult one = run(launch, LAUNCH_DEADLINE);
            r.out += one.out;
            r.err += one.err;
            r.status = one.status;
            const TracedRun traced = machine_files_opened(traces, place_, c.machine_allowed);
            EXPECT_TRUE(traced.bundled_program_ran) << "run " << i << ": strace saw no program of the bundle start";
            EXPECT_TRUE(traced.opened.empty()) << "run " << i << " of the bundled " << c.label
                                               << " tried paths of the machine's:\n"
                                               << joined(traced.opened);
            if (one.status != 0)
                break;
        }
    } else {
        const fs::path root = place == Place::empty_root ? place_ / "root" : fs::path(ZIRVEN_OLD_ROOT);
        fs::create_directories(root);
        Launch launch = in_root(root, place == Place::empty_root, program, input, runs,
                                with_input(c.arguments, "/tmp/in"));
        for (const auto& [name, value] : environment)
            launch.env[name] = value;
        bundle_directories = {"/tmp/cache/", "/tmp/zirven-"};
        r = run(launch, LAUNCH_DEADLINE);
    }
    EXPECT_EQ(r.status, 0) << "out: " << r.out << "\nerr: " << r.err;
    const auto [out, child] = split_child_lines(r.out);
    std::string all_runs;
    for (int i = 0; i < runs; ++i)
        all_runs += expected;
    EXPECT_EQ(out, all_runs) << "standard error: " << r.err;

    // The machine program that the bundled perl starts (where there is one).
    if (c.starts_env && place != Place::empty_root && r.status == 0) {
        EXPECT_FALSE(child.empty()) << "/usr/bin/env printed nothing: " << r.err;
    }
    std::map<std::string, std::string> seen;
    for (const std::string& line : child) {
        const std::size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        seen[name] = value;
        const bool read_by_machine = std::find(std::begin(NAMES_THE_MACHINE_READS), std::end(NAMES_THE_MACHINE_READS),
                                               name) != std::end(NAMES_THE_MACHINE_READS);
        for (const std::string& directory : bundle_directories)
            EXPECT_FALSE(read_by_machine && value.find(directory) != std::string::npos)
                << "a machine program gets " << line << ", which leads it into the bundle";
    }
    if (!child.empty()) {
        for (const auto& [name, value] : variables) {
            auto it = seen.find(name);
            EXPECT_TRUE(it != seen.end() && it->second == value)
                << "a machine program gets " << name << "=" << (it == seen.end() ? "(unset)" : it->second)
                << " instead of " << value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, PluginBundle,
    testing::Combine(testing::ValuesIn(PLUGIN_CASES), testing::Values(Mode::cached, Mode::per_run),
                     testing::Values(Place::machine_with_library_path, Place::empty_root, Place::old_root)),
    [](const testing::TestParamInfo<std::tuple<PluginCase, Mode, Place>>& info) {
        return std::string(std::get<0>(info.param).label) + "_" + mode_name(std::get<1>(info.param)) + "_" +
               place_name(std::get<2>(info.param));
    });

// --- What a dry run says ---------------------------------------------------------

// Files of the machine that a bundle of the program must carry: one of them,
// or a directory above it, is named by the dry run.
std::vector<fs::path> perl_module()
{
    RunResult r = run(command({"/usr/bin/perl", "-MDigest::SHA", "-e", "print $INC{'Digest/SHA.pm'}"}));
    if (r.status != 0 || r.out.empty())
        return {};
    return {r.out};
}

std::vector<fs::path> png_coder()
{
    std::optional<fs::path> coders = machine_coders();
    if (!coders)
        return {};
    return {*coders / "png.so"};
}

std::vector<fs::path> magic_database()
{
    return {"/usr/share/misc/magic.mgc"};
}

struct DryRunCase {
    const char* label;
    std::string program;
    std::vector<fs::path> (*carried)();
};

const DryRunCase DRY_RUN_CASES[] = {
    {"perl", "/usr/bin/perl", perl_module},
    {"convert", "/usr/bin/convert", png_coder},
    {"file", "/usr/bin/file", magic_database},
};

// Directories that hold far more than any one program's trees: a line
// naming one of them says nothing about the file looked for.
const char* const TOO_WIDE[] = {"/usr", "/usr/lib", "/usr/share", "/usr/local", "/lib", "/etc",
                                "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"};

class PluginBundleDryRun : public testing::TestWithParam<DryRunCase> {
protected:
    ScratchDir scratch_;
};

// A carried tree is listed with the reason that its path is compiled into
// an object of the bundle. Loose on purpose: one line that says so and
// names the file, or a directory above it (as the machine spells it, or with
// its links resolved).
TEST_P(PluginBundleDryRun, NamesTheCarriedTreesAndWhy)
{
    const DryRunCase& c = GetParam();
    if (access(c.program.c_str(), X_OK) != 0)
        GTEST_SKIP() << c.program << " is not installed (make test installs it)";
    std::vector<std::string> wanted;
    for (const fs::path& file : c.carried()) {
        wanted.push_back(file.string());
        std::error_code error;
        const fs::path resolved = fs::canonical(file, error);
        if (!error)
            wanted.push_back(resolved.string());
    }
    ASSERT_FALSE(wanted.empty()) << "the machine's " << c.program << " has none of the files looked for";

    RunResult r = run_zirven({"pack", "--program", c.program, "--dry-run"}, scratch_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string listing = r.out + r.err;
    bool named = false;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line) && !named;) {
        if (line.find("compiled into") == std::string::npos)
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word && !named;) {
            const std::size_t first = word.find_first_not_of("([\"'");
            const std::size_t last = word.find_last_not_of(")],;:'\"/");
            if (first == std::string::npos || last == std::string::npos || last < first || word[first] != '/')
                continue;
            const std::string path = word.substr(first, last + 1 - first);
            if (std::find(std::begin(TOO_WIDE), std::end(TOO_WIDE), path) != std::end(TOO_WIDE))
                continue;
            for (const std::string& file : wanted)
                named = named || at_or_below(file, path);
        }
    }
    EXPECT_TRUE(named) << "no line \"... compiled into ...\" names " << wanted.front() << " or a directory above it:\n"
                       << listing;
}

INSTANTIATE_TEST_SUITE_P(Programs, PluginBundleDryRun, testing::ValuesIn(DRY_RUN_CASES), CaseLabel());

} // namespace
} // namespace zirven_test
