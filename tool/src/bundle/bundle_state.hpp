// What a Bundle holds while it is collected and rewritten, private to the
// bundle part: shared by the collector (bundle_collect.hpp), the rewriting
// (bundle_rewrite.cpp), the script main and the library directory's layout.
#pragma once

#include "zirven/bundle/bundle.hpp"
#include "zirven/bundle/compiled_paths.hpp"
#include "zirven/bundle/plugin_recipes.hpp"
#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/system/pending_output.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// Where the bundle keeps what it collects.
inline constexpr const char* BUNDLE_LIBRARY_DIR = "lib";
inline constexpr const char* BUNDLE_PROGRAM_DIR = "bin";

struct BundleItem {
    std::filesystem::path source;    // what is packed (the real file for collected libraries)
    AppEntry::Kind kind = AppEntry::Kind::file;
    std::string link_target;
    std::optional<DynamicFacts> facts;  // for an ELF object of the bundle's machine
    std::filesystem::path origin;    // the directory the loader would see the object in ($ORIGIN)
    std::string loaded_by;           // the bundle name of the object that first needed it; empty for
                                     // what the request named
    bool loader = false;
    std::vector<PluginMatch> plugins;  // recipes that the object matches (plugin_recipes.hpp)
    std::vector<CompiledPath> compiled;  // absolute paths compiled into it (compiled_paths.hpp)
    bool carried_tree = false;  // part of a carried tree of plugins, helpers or data
    // The carried tree's top ("/usr/lib/ruby") for an object inside one:
    // the paths compiled into it count only below that top (a plugin's
    // strings name its own family's files, and otherwise its build's).
    std::string tree_top;
    bool named_helper = false;  // a program carried because another named it by its whole path
};

// A carried file that names carried paths: written with "{BUNDLE}" before
// them (plugin_recipes.hpp).
struct FilledCandidate {
    std::string name;
    std::vector<std::string> paths;
    const PluginRecipe* recipe = nullptr;  // its rewrites
};

// The C library that a bundle's loader belongs to.
enum class CLibrary { glibc, musl };

struct Bundle::State {
    std::map<std::string, BundleItem> items;
    std::string main_name;
    std::string loader_name;         // the bundled loader's name; empty when nothing is dynamic
    CLibrary c_library = CLibrary::glibc;  // whose loader that is
    const MachineProfile* machine = nullptr;  // the machine of the bundle's programs
    // The machine's profile as the root lays it out, once its glibc is
    // found (learn_root_layout): machine then points here.
    MachineProfile root_machine{};
    std::string root_lib;    // what $LIB and the recipes' {LIB} stand for: "lib64" on Fedora's layout
    std::string root_gconv;  // the gconv directory that the root's libc names
    std::vector<AppEntry> entries;
    std::vector<BundlePlanLine> plan;
    BundleGlibc glibc;
    bool gconv = false;              // carries gconv modules
    bool no_gconv = false;           // --no-gconv: none even where an object imports iconv_open
    std::vector<std::string> notes;  // one line each, for the caller to show
    std::set<std::string> carried_as_is;  // static programs and --add-as-is: never rewritten
    // Put before the caller's start command: a script main run by the
    // bundled interpreter ("{BUNDLE}/<script>").
    std::vector<std::string> start_arguments;
    std::unique_ptr<PendingDirectory> staging;  // the rewritten copies
    // What the recipes of plugin_recipes.hpp add: the "NAME=value" texts
    // that the launcher sets; the carried files that a recipe may change
    // (its filled files, which get "{BUNDLE}" before the paths they name and
    // the recipe's rewrites, and its edited files, which get the rewrites
    // alone), whether or not any change applies; and those that hold a
    // token once changed, for the launcher to fill.
    std::vector<std::string> environment;
    std::vector<FilledCandidate> fill_candidates;
    std::vector<std::string> filled_entries;
    // Compiled-in paths carried at their own paths, in the order carried:
    // the redirection table; and the bundle name of the redirection library
    // that every executable then needs first (empty: none).
    std::vector<std::string> redirected;
    std::vector<std::string> fallbacks;  // carried for a root that lacks them (the shell)
    std::vector<std::string> sealed;     // compiled-in paths the root lacks: led where nothing is
    std::string redirect_library;
    // The bundle's libc holds dlsym (glibc 2.34 and newer): the redirection
    // library's copy loses its need of libdl.so.2, whose loading at every
    // start would serve nothing.
    bool redirect_without_libdl = false;
    static constexpr const char* LIBDL_NAME = "libdl.so.2";
    std::vector<std::string> excludes;  // --exclude
};

// Collects request into state: the named files, then every object's library
// closure as the loader would find it, the loader and what glibc loads by
// itself. Throws Error for a library that is not found, naming it and the
// object that needs it, and for anything that a bundle cannot carry.
void collect_closure(const BundleRequest& request, Bundle::State& state);

// A script's "#!" line.
struct Shebang {
    std::string interpreter;  // as the line names it
    std::string argument;     // the one optional argument, as the kernel passes it
    // Whether the line hands the script to env, which finds the program
    // it names in PATH: "#!/usr/bin/env NAME".
    bool through_env() const;
    // The program's file name: the interpreter's, or NAME through env.
    std::string program_name() const;
};

// The "#!" line of the regular file at path; nothing when it has none.
// Throws Error when it cannot be read.
std::optional<Shebang> read_shebang(const std::filesystem::path& path);

// A main that is a "#!" script whose interpreter the bundle carries (by the
// file name the line names, or that "env" is given) is run by that
// interpreter: it becomes the main, and the script's place in the bundle
// its first start argument (after the line's own argument). A script whose
// interpreter the bundle lacks gets a note saying so. Other mains stay.
void run_script_with_bundled_interpreter(Bundle::State& state);

// Copies every ELF object of state into a staging directory and rewrites the
// copies for the bundle: DT_RPATH into it, the interpreter slot, the
// loader's and libc's sealing. The items then name the copies. Throws Error.
void rewrite_objects(Bundle::State& state);

// Gives the bundle's library directory the links of loader_probe_links
// when the bundle carries a glibc loader; a name that the bundle already
// uses (a carried file or tree) is left as it is, and that probe misses.
void add_loader_probe_links(Bundle::State& state);

// The DT_RPATH that the object at name (in the bundle) gets: its own
// $ORIGIN entries that stay inside the bundle, then the bundle's library
// directory. Entries naming the machine's directories are dropped.
std::string bundle_rpath(const std::string& name, const DynamicFacts& facts, const MachineProfile& machine);

} // namespace zirven
