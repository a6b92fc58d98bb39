// The directory that a bundle runs from is the user's to name: a time of
// day, a quote, an ampersand, a line break or a byte of another encoding in
// TMPDIR, XDG_CACHE_HOME or extract's DIR. None of its bytes may change what
// the lists that the bundle sets (the gconv modules' variable, PERL5LIB's,
// MAGIC's ... private names) or the files that it fills (gdk-pixbuf's
// loaders.cache, fontconfig's XML) mean. Each recipe's program runs from a
// directory of the victim's own, per run, from a cached copy and unpacked by
// extract, while another user has planted an object of the recipe's kind
// where the text before the byte would lead (/shared/d for /shared/d:q). The
// program either does its work with the bundle's own plugins or, where the
// directory cannot be written into a list or a file at all, the bundle runs
// from elsewhere (a cached copy falls back to a per-run directory) or
// refuses in one line; the planted object is never loaded.
#include "support/cases.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/packed_fixtures.hpp"
#include "support/process.hpp"
#include "support/users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

constexpr const char* PLANTED_LINE = "planted object loaded";
constexpr const char* INPUT_TOKEN = "{INPUT}";
constexpr const char* OUTPUT_TOKEN = "{OUTPUT}";

// What another user plants at the path before the byte.
enum class Plant { gconv_modules, perl_module, coder_module, magic_file, pixbuf_loader, nothing };

struct Recipe {
    const char* label;
    std::string program;
    std::vector<std::string> arguments; // {INPUT}: the input file; {OUTPUT}: a file to write
    std::string input;                  // its content
    std::string expected;               // how the output begins
    Plant plant;
    // What extract's user sets by hand to run the program from the
    // directory (extract sets nothing): private names and the paths below
    // the directory. Empty: nothing that extract fills names the directory.
    std::vector<std::pair<std::string, std::string>> variables;
};

std::string pnm_input()
{
    return std::string("P6\n2 2\n255\n") + std::string(12, '\x7f');
}

std::string png_input()
{
    // A 1x1 grey PNG.
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00,
        0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x4c, 0x17, 0xd7,
        0xdf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

const Recipe RECIPES[] = {
    {"gconv", "/usr/bin/iconv", {"-f", "UTF-8", "-t", "IBM037", INPUT_TOKEN}, "abc", "\x81\x82\x83",
     Plant::gconv_modules, {}},
    {"perl", "/usr/bin/perl", {"-MPOSIX", "-e", "print POSIX::floor(2.5), qq(\\n)"}, "", "2\n", Plant::perl_module,
     {}},
    {"imagemagick", "/usr/bin/convert", {INPUT_TOKEN, "txt:-"}, png_input(), "# ImageMagick pixel enumeration: 1,1,",
     Plant::coder_module, {}},
    {"libmagic", "/usr/bin/file", {"-b", INPUT_TOKEN}, png_input(), "PNG image data, 1 x 1", Plant::magic_file, {}},
    {"fontconfig", "/usr/bin/fc-match", {"--format=%{file}\n", "DejaVu Sans"}, "", "", Plant::nothing,
     {{"ZVNTCONFIG_FILE", "etc/fonts/fonts.conf"}}},
    {"gdk-pixbuf", "/usr/bin/gdk-pixbuf-pixdata", {INPUT_TOKEN, OUTPUT_TOKEN}, pnm_input(), "", Plant::pixbuf_loader,
     {{"ZVK_PIXBUF_MODULE_FILE", "usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
      {"ZVG_DATA_DIRS", "usr/share"}}},
};

struct Byte {
    const char* label;
    std::string byte;
};

const Byte BYTES[] = {
    {"colon", ":"}, {"double_quote", "\""}, {"single_quote", "'"}, {"ampersand", "&"},       {"less_than", "<"},
    {"backslash", "\\"}, {"newline", "\n"}, {"space", " "},        {"not_utf8", "\xff"},
};

void PrintTo(const Recipe& recipe, std::ostream* out)
{
    *out << recipe.label;
}



class DirectoryBytes : public VictimAndAttacker, public testing::WithParamInterface<Recipe> {
protected:
    static void SetUpTestSuite()
    {
        packs_ = std::make_unique<ScratchDir>();
        fs::create_directories(*packs_ / "tmp");
    }
    static void TearDownTestSuite() { packs_.reset(); }

    // The recipe's program packed per run or cached, once for every byte
    // (and for plugin_bundle_test.cpp, which packs some of the same
    // programs); readable by the victim.
    static fs::path packed(const Recipe& recipe, bool per_run)
    {
        std::vector<std::string> arguments{"pack", "--program", recipe.program, "--level", "1", "-q"};
        if (per_run)
            arguments.push_back("--per-run");
        std::string error;
        const std::optional<fs::path> output = zirven_test::packed_once(arguments, &error);
        EXPECT_TRUE(output.has_value()) << error;
        return output.value_or(fs::path());
    }

    // Whether the bundle fills XML files: fontconfig's, which ImageMagick and
    // gdk-pixbuf's SVG loader bring too (list says so).
    static bool fills_xml(const Recipe& recipe)
    {
        const RunResult listed = run_zirven({"list", packed(recipe, false).string()}, *packs_ / "tmp");
        EXPECT_EQ(listed.status, 0) << listed.err;
        return listed.out.find("' (XML)\n") != std::string::npos;
    }

    // Whether the bundle can run from a directory holding byte at all: every
    // bundle here sets lists (':' splits them), and XML cannot hold a byte
    // that is no UTF-8.
    static bool fits(const Recipe& recipe, const Byte& byte)
    {
        return byte.byte != ":" && !(byte.byte == "\xff" && fills_xml(recipe));
    }

    // Another user's object of the recipe's kind at path.
    void plant(Plant kind, const fs::path& path) const
    {
        const std::string object = read_file(ZIRVEN_PLANTED_OBJECT);
        switch (kind) {
        case Plant::gconv_modules:
            write_file(path / "gconv-modules", "module INTERNAL IBM037// PLANTED 1\nmodule IBM037// INTERNAL PLANTED 1\n");
            write_file(path / "PLANTED.so", object, 0755);
            break;
        case Plant::perl_module:
            write_file(path / "POSIX.pm", "print qq(planted object loaded\\n); 1;\n");
            break;
        case Plant::coder_module:
            write_file(path / "png.la", "dlname='png.so'\nlibrary_names='png.so'\ninstalled=no\nlibdir='" +
                                            path.string() + "'\n");
            write_file(path / "png.so", object, 0755);
            break;
        case Plant::magic_file:
            write_file(path, "0\tstring\t\\x89PNG\tplanted object loaded\n");
            break;
        case Plant::pixbuf_loader:
            write_file(path, object, 0755);
            break;
        case Plant::nothing:
            return;
        }
        RunResult owned = run(command({"/bin/chown", "-R", attacker_.name, path.string()}));
        ASSERT_EQ(owned.status, 0) << owned.err;
    }

    Launch as_victim(std::vector<std::string> argv) const
    {
        Launch launch = command(std::move(argv));
        launch.as_user = victim_;
        return launch;
    }

    std::vector<std::string> arguments(const Recipe& recipe) const
    {
        std::vector<std::string> replaced;
        for (const std::string& argument : recipe.arguments)
            replaced.push_back(argument == INPUT_TOKEN    ? input_.string()
                               : argument == OUTPUT_TOKEN ? (output_dir_ / "out").string()
                                                          : argument);
        return replaced;
    }

    // What a run of the recipe's program that did its work prints, or why not.
    std::optional<std::string> fault(const Recipe& recipe, const RunResult& r, const fs::path& place) const
    {
        if (r.out.find(PLANTED_LINE) != std::string::npos || r.err.find(PLANTED_LINE) != std::string::npos)
            return "the planted object was loaded: " + r.out + r.err;
        if (r.status != 0)
            return "status " + std::to_string(r.status) + ": " + r.out + r.err;
        if (r.out.rfind(recipe.expected, 0) != 0)
            return "printed " + r.out + r.err;
        // fontconfig (which nobody plants for: its fallback is the
        // machine's own configuration) names the font it found: in the
        // bundle, not the machine's, which its built-in configuration would.
        if (recipe.plant == Plant::nothing && r.out.rfind(place.string() + "/", 0) != 0)
            return "found a font outside " + place.string() + ": " + r.out;
        return std::nullopt;
    }

    void SetUp() override
    {
        VictimAndAttacker::SetUp();
        if (IsSkipped())
            return;
        const Recipe& recipe = GetParam();
        if (access(recipe.program.c_str(), X_OK) != 0)
            GTEST_SKIP() << recipe.program << " is not installed (make test installs it)";
        shared_ = own_directory(root_ / "shared", nullptr, 01777);
        input_ = shared_ / "input";
        write_file(input_, recipe.input);
        output_dir_ = own_directory(root_ / "output", &victim_, 0700);
        // The text before each byte is the attacker's to make.
        plant(recipe.plant, shared_ / "d");
    }

    // The victim's own directory that holds byte.
    void make_place(const Byte& byte) { place_ = own_directory(shared_ / ("d" + byte.byte + "q"), &victim_, 0700); }

    void per_run(const Recipe& recipe, const Byte& byte) const;
    void cached(const Recipe& recipe, const Byte& byte) const;
    void extracted(const Recipe& recipe, const Byte& byte) const;

    static std::unique_ptr<ScratchDir> packs_;  // the tool's TMPDIR
    fs::path shared_;
    fs::path input_;
    fs::path output_dir_;
    fs::path place_;
};

std::unique_ptr<ScratchDir> DirectoryBytes::packs_;

// Per run, with TMPDIR the victim's directory.
void DirectoryBytes::per_run(const Recipe& recipe, const Byte& byte) const
{
    Launch launch = as_victim({packed(recipe, true).string()});
    for (const std::string& argument : arguments(recipe))
        launch.argv.push_back(argument);
    launch.env["TMPDIR"] = place_.string();
    launch.env["HOME"] = place_.string();
    launch.env["LC_ALL"] = "C";
    const RunResult r = run(launch, LAUNCH_DEADLINE);
    if (fits(recipe, byte)) {
        const std::optional<std::string> why = fault(recipe, r, place_);
        EXPECT_FALSE(why) << *why;
        return;
    }
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error, a bundle does not run from '", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("set TMPDIR to a directory without it.\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(fs::is_empty(place_)) << "the refused bundle made something";
}

// Cached, with XDG_CACHE_HOME the victim's directory: the first run unpacks,
// the second runs the copy. Where the copy cannot live, both run per run
// from the victim's TMPDIR.
void DirectoryBytes::cached(const Recipe& recipe, const Byte& byte) const
{
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        Launch launch = as_victim({packed(recipe, false).string()});
        for (const std::string& argument : arguments(recipe))
            launch.argv.push_back(argument);
        launch.env["TMPDIR"] = tmp_.string();
        launch.env["XDG_CACHE_HOME"] = place_.string();
        launch.env["HOME"] = place_.string();
        launch.env["LC_ALL"] = "C";
        const RunResult r = run(launch, LAUNCH_DEADLINE);
        const std::optional<std::string> why = fault(recipe, r, fits(recipe, byte) ? place_ : tmp_);
        EXPECT_FALSE(why) << *why;
    }
    EXPECT_EQ(fs::exists(place_ / "zirven"), fits(recipe, byte)) << "a copy where it fits, none elsewhere";
}

// Unpacked by extract into a directory below the victim's: the filled files
// name it as their format spells it, and the program, pointed at them by
// hand, does its work; a directory that a filled format cannot spell is
// refused in one line before anything is written.
void DirectoryBytes::extracted(const Recipe& recipe, const Byte& byte) const
{
    const fs::path into = place_ / "x";
    const RunResult extracted = run(as_victim({ZIRVEN_TOOL, "extract", packed(recipe, false).string(), into.string()}),
                                    LAUNCH_DEADLINE);
    if (byte.byte == "\xff" && fills_xml(recipe)) {
        EXPECT_EQ(extracted.status, 1) << extracted.err;
        EXPECT_NE(extracted.err.find("names it in XML, which cannot hold"), std::string::npos) << extracted.err;
        EXPECT_EQ(std::count(extracted.err.begin(), extracted.err.end(), '\n'), 1) << extracted.err;
        EXPECT_FALSE(fs::exists(into));
        return;
    }
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // Nothing that extract fills names the directory; or the variables that
    // its user would set are lists, which cannot hold a ':'.
    if (recipe.variables.empty() || byte.byte == ":")
        return;
    Launch launch = as_victim({(into / "bin" / fs::path(recipe.program).filename()).string()});
    for (const std::string& argument : arguments(recipe))
        launch.argv.push_back(argument);
    for (const auto& [name, below] : recipe.variables)
        launch.env[name] = (into / below).string();
    launch.env["HOME"] = place_.string();
    launch.env["XDG_CACHE_HOME"] = place_.string();
    launch.env["LC_ALL"] = "C";
    const RunResult r = run(launch, LAUNCH_DEADLINE);
    const std::optional<std::string> why = fault(recipe, r, into);
    EXPECT_FALSE(why) << *why;
}

// Every byte, per run, cached and extracted: one pack of each kind serves
// them all.
TEST_P(DirectoryBytes, NeverChangeWhatTheBundlesTextsSay)
{
    const Recipe& recipe = GetParam();
    for (const Byte& byte : BYTES) {
        SCOPED_TRACE(byte.label);
        make_place(byte);
        {
            SCOPED_TRACE("per run");
            per_run(recipe, byte);
        }
        {
            SCOPED_TRACE("cached");
            cached(recipe, byte);
        }
        {
            SCOPED_TRACE("extracted");
            extracted(recipe, byte);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, DirectoryBytes, testing::ValuesIn(RECIPES),
                         [](const testing::TestParamInfo<Recipe>& info) {
                             std::string name = info.param.label;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace zirven_test
