// What libraries and programs find by absolute paths compiled into them
// (plugins, modules, data, caches that list plugins), and how a bundle's
// copy of such an object is pointed at the bundle's own copies instead: a
// table of recipes, one per object family. An object matches a recipe by
// its name and its contents together: one of its file names or its soname
// fits the recipe's objects, and its bytes hold what the recipe looks for.
//
// For an object that a recipe matches, the bundle
//   - carries every compiled-in path of the recipe that exists in the root,
//     at that same path inside the bundle ("/usr/share/perl5" becomes
//     "usr/share/perl5/"), ELF files among them with their closure;
//   - renames, inside the bundled copy, each variable of the recipe to a
//     private name of the same length, which the launcher sets to the
//     carried paths with the directory the bundle runs from put before them:
//     the variable meant for the machine never reaches the bundled object,
//     and the private one never reaches a machine program that it starts;
//   - seals the compiled-in paths: each becomes a path of the same length
//     that exists nowhere, and so does every path of a compiled-in list, so
//     nothing of the machine is found when the bundle lacks it;
//   - fills carried cache files that name carried paths: "{BUNDLE}" goes
//     before each such name, and the launcher replaces it as it unpacks.
#pragma once

#include "zirven/elf/machine.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirven {

// A variable that an object reads to find its plugins or data.
struct PluginVariable {
    std::string_view name;  // as the object reads it: "PERL5LIB"
    // What the launcher sets the private name to: the carried paths that
    // match these patterns (fnmatch, "{LIB}" standing for the machine's
    // "lib/<triplet>"), in the patterns' order, each as "{BUNDLE}<path>",
    // joined by ':'; an entry "=PATH" stands for "{BUNDLE}PATH" whether or
    // not the bundle carries it. No entries: the variable is only kept from
    // the machine, its private name never set.
    std::vector<std::string_view> value = {};

    // What the bundled copy reads instead: name with its first two bytes
    // made PRIVATE_PREFIX ("ZVRL5LIB"), as long as name, so that it is
    // renamed in place and no variable of the machine's programs is it.
    std::string private_name() const;
};

inline constexpr std::string_view PRIVATE_PREFIX = "ZV";

struct PluginRecipe {
    std::string_view name;  // "perl", as --dry-run names it
    // The objects it is for: patterns of a file or soname ("libperl.so.*").
    // Names alone would take another build for this one, contents alone
    // the objects that only name the same strings (zirven's own tool).
    std::vector<std::string_view> objects = {};
    std::vector<PluginVariable> variables = {};
    // Compiled-in paths: every NUL-terminated string of the object that
    // matches one of these patterns. An object of the recipe matches it
    // when it holds one of them, or of the sealed texts, and the first
    // variable's name.
    std::vector<std::string_view> compiled = {};
    // Paths carried although the object does not hold them whole (they are
    // parts of a compiled-in list).
    std::vector<std::string_view> carried = {};
    // Compiled-in texts sealed as they stand (a list of paths): each path
    // in it becomes one that exists nowhere.
    std::vector<std::string_view> sealed = {};
    // Paths that the object holds inside a built-in XML configuration, as
    // the text of an element (">/etc/fonts/conf.d<"), which it falls back on
    // when its own configuration cannot be read: sealed where they stand.
    std::vector<std::string_view> embedded = {};
    // Carried files (patterns) that name carried paths: filled, the
    // directory spelt as fill_format says (FILL_QUOTED, FILL_XML of
    // zirven/settings_rules.h), so that no byte of it changes what the
    // file means.
    std::vector<std::string_view> filled = {};
    char fill_format = '\0';
    // Carried files (patterns) that get only the rewrites, as they are
    // packed: the launcher has nothing to fill in them.
    std::vector<std::string_view> edited = {};
    // Paths that filled files name and that must lead into the bundle even
    // where it does not carry them (so that they lead nowhere).
    std::vector<std::string_view> redirected = {};
    // Texts replaced in filled and edited files, after the paths: a
    // relative name that the object would look up along a compiled-in
    // directory made absolute ("{BUNDLE}" standing for the directory the
    // bundle runs from), a note that sends a loader to the machine.
    std::vector<std::pair<std::string_view, std::string_view>> rewrites = {};
    // The recipe matches an object that holds its first variable, even
    // without any of its paths (variables that every library of a family
    // reads, each with its own default).
    bool by_variable = false;
};

// The recipes, in the order they are tried.
std::span<const PluginRecipe> plugin_recipes();

// A recipe's match in one object's bytes.
struct PluginMatch {
    const PluginRecipe* recipe = nullptr;
    // The compiled-in paths, in the order the object holds them, "{LIB}"
    // never left in.
    std::vector<std::string> paths;
    // Of recipe->sealed and recipe->carried, with "{LIB}" expanded.
    std::vector<std::string> sealed;
    std::vector<std::string> carried;
    std::vector<std::string> filled;  // patterns
    std::vector<std::string> edited;  // patterns
    std::vector<std::string> redirected;
};

// The recipes that the object with bytes (of machine) matches: one of
// names (its file names, its soname) matches one of the recipe's objects,
// and bytes hold what the recipe says.
std::vector<PluginMatch> match_plugin_recipes(std::span<const std::byte> bytes, const std::vector<std::string>& names,
                                              const MachineProfile& machine);

// Whether path (absolute and plain) is one that a recipe names for its
// family, or lies below one: the recipe's business alone, carried for the
// recipe's objects and for no other (zirven's own tool holds the table).
// The sealed texts that stand for whole top directories ("/usr") are not
// counted.
bool owned_by_recipe(std::string_view path, const MachineProfile& machine);

// The value that the launcher sets variable's private name to, from the
// paths that the bundle carries: empty when none matches.
std::string plugin_variable_value(const PluginVariable& variable, const std::vector<std::string>& carried,
                                  const MachineProfile& machine);

// Changes bytes of a matched object in place (object_strings.hpp): every
// variable of the recipe renamed where it stands whole, every compiled-in
// path and sealed text sealed (sealed_text). Returns the names of the
// variables that the object holds only as the tail of a longer string (a
// linker's merge), which then still reach it; a variable the object does
// not name at all is none of its business.
std::vector<std::string> apply_plugin_recipe(std::vector<std::byte>& bytes, const PluginMatch& match);

// text with "{BUNDLE}" put before every occurrence of one of paths (the
// longest that matches at each place, and only where no other path
// character is next to it), then every rewrite applied; count, when given,
// gets how many changes were made.
std::string fill_bundle_paths(std::string_view text, const std::vector<std::string>& paths,
                              std::size_t* count = nullptr,
                              std::span<const std::pair<std::string_view, std::string_view>> rewrites = {});

} // namespace zirven
