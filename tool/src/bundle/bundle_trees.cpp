// The trees that a bundle carries whole: the one tree walk, the plugin and
// data trees and files that the recipes name (plugin_recipes.hpp), with the
// files that the launcher fills, and an interpreter's own library beside
// its bin/ directory.
#include "bundle_collect.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <algorithm>
#include <cerrno>
#include <fnmatch.h>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

std::size_t walk_tree(const SearchRoot& root, const fs::path& source, const std::string& dest, TreeLinks links,
                      const std::function<bool(const std::string&)>& taken,
                      const std::function<void(const TreeEntry&)>& found)
{
    std::size_t entries = 0;
    std::error_code error;
    const fs::path top = fs::weakly_canonical(source, error);
    for (auto it = fs::recursive_directory_iterator(source, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = dest + "/" + path.lexically_relative(source).generic_string();
        if (taken(name))
            continue;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0)
            throw_system_error("cannot read " + in_quotes(path.native()), errno);
        if (S_ISREG(entry.st_mode)) {
            found({name, path, AppEntry::Kind::file, {}});
            ++entries;
            continue;
        }
        if (!S_ISLNK(entry.st_mode))
            continue;
        const fs::path target = fs::read_symlink(path);
        if (links == TreeLinks::kept) {
            found({name, path, AppEntry::Kind::symlink, target.string()});
            ++entries;
            continue;
        }
        const std::optional<fs::path> real = root.real(path);
        std::error_code ignored;
        if (!real || !fs::exists(*real, ignored))
            continue;
        const fs::path relative = real->lexically_relative(top);
        if (target.is_relative() && !relative.empty() && *relative.begin() != ".." && relative != ".") {
            found({name, path, AppEntry::Kind::symlink, target.string()});
            ++entries;
        } else if (fs::is_regular_file(*real, ignored)) {
            found({name, *real, AppEntry::Kind::file, {}});
            ++entries;
        } else if (fs::is_directory(*real, ignored) && relative.begin() != relative.end() &&
                   *relative.begin() == ".." && top.lexically_relative(*real).begin()->string() == "..") {
            // A directory that a link leads to outside the tree (groff's
            // site-tmac, which is /etc/groff) is carried at the link's
            // place; never one that holds the tree, which would loop.
            entries += walk_tree(root, *real, name, links, taken, found);
        }
    }
    if (error)
        throw Error("cannot read directory " + in_quotes(source.native()) + ": " + error.message());
    return entries;
}

// Bundles the tree at source at dest (walk_tree), ELF files among its files
// with their closure like the program, unless as_is. A resolved tree is one
// of plugins, data or helpers: its entries are carried trees', and names
// that the bundle has already stay as they are; in a kept one they are
// refused. Returns how many entries were added.
std::size_t ClosureCollector::add_tree(const fs::path& source, const std::string& dest, TreeLinks links, bool as_is)
{
    const bool carried = links == TreeLinks::resolved;
    return walk_tree(
        root_, source, dest, links, [&](const std::string& name) { return carried && s_.items.count(name) != 0; },
        [&](const TreeEntry& entry) {
            if (entry.kind == AppEntry::Kind::symlink) {
                add_link(entry.name, entry.source, entry.link_target);
                return;
            }
            add_file(entry.name, entry.source, entry.source.parent_path(), {}, {}, as_is);
            if (carried)
                s_.items.at(entry.name).carried_tree = true;
        });
}

bool ClosureCollector::inside_carried_tree(const std::string& inside) const
{
    for (fs::path up = fs::path(inside).parent_path(); !up.empty(); up = up.parent_path())
        if (carried_plugin_paths_.count(up.generic_string()) != 0)
            return true;
    return false;
}

// What the recipe of match names for the object name: the paths that
// exist in the root, each at its own path in the bundle (once, however
// many objects name it), and the launcher's values for the recipe's
// variables.
void ClosureCollector::carry_plugins(const std::string& name, const PluginMatch& match)
{
    const PluginRecipe& recipe = *match.recipe;
    std::vector<std::string> present;
    std::vector<std::string> wanted = match.paths;
    wanted.insert(wanted.end(), match.carried.begin(), match.carried.end());
    // A directory before what lies below it: the tree is carried once,
    // as a whole.
    std::stable_sort(wanted.begin(), wanted.end(), [](const std::string& a, const std::string& b) {
        return normal_path(a).size() < normal_path(b).size();
    });
    for (const std::string& path : wanted) {
        const fs::path normal = normal_path(path);
        const std::string inside = normal.relative_path().generic_string();
        if (inside.empty() || *fs::path(inside).begin() == "..")
            continue;
        const std::optional<fs::path> real = root_.real(root_.host(normal));
        std::error_code error;
        if (!real || !fs::exists(*real, error))
            continue;
        present.push_back(path);
        if (carried_plugin_paths_.count(inside) != 0 || inside_carried_tree(inside))
            continue;
        carried_plugin_paths_.insert(inside);
        const bool compiled = std::find(match.paths.begin(), match.paths.end(), path) != match.paths.end();
        const std::string why = "plugins and data of " + std::string(recipe.name) + ": " + normal.string() +
                                (compiled ? " compiled into " : " that the paths compiled into ") + name +
                                (compiled ? "" : " lead to");
        if (fs::is_directory(*real, error)) {
            const std::size_t files = add_tree(*real, inside, TreeLinks::resolved);
            s_.plan.push_back(
                {inside + "/", *real, why + " (" + std::to_string(files) + (files == 1 ? " file)" : " files)")});
        } else if (s_.items.count(inside) == 0) {
            add_file(inside, *real, real->parent_path(), why);
        }
    }
    for (const PluginVariable& variable : recipe.variables) {
        if (variable.value.empty())
            continue;
        const std::string value = plugin_variable_value(variable, present, *s_.machine);
        if (value.empty())
            continue;
        const std::string prefix = variable.private_name() + "=";
        const auto known = std::find_if(s_.environment.begin(), s_.environment.end(),
                                        [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
        if (known == s_.environment.end())
            s_.environment.push_back(prefix + value);
        else if (*known != prefix + value)
            throw Error("two objects of the bundle ask for different values of " + std::string(variable.name) +
                        " (the second: " + in_quotes(name) + ")");
    }
    std::vector<std::string> named;
    std::vector<std::string> redirected = present;
    redirected.insert(redirected.end(), match.redirected.begin(), match.redirected.end());
    for (const std::string& path : redirected)
        named.push_back(normal_path(path));
    // Filled files get "{BUNDLE}" before the paths and the rewrites;
    // edited ones the rewrites alone.
    add_fill_candidates(match.filled, named, recipe);
    add_fill_candidates(match.edited, {}, recipe);
}

void ClosureCollector::add_fill_candidates(const std::vector<std::string>& patterns, const std::vector<std::string>& paths,
                         const PluginRecipe& recipe)
{
    for (const std::string& pattern : patterns)
        for (const auto& [name, item] : s_.items)
            if (item.kind == AppEntry::Kind::file && ::fnmatch(pattern.c_str(), ("/" + name).c_str(), 0) == 0)
                s_.fill_candidates.push_back({name, paths, &recipe});
}

// An interpreter finds its library from its own place: python3.11 in
// <prefix>/bin looks for <prefix>/lib/python3.11. For each program that
// the request names (the main, a script's interpreter), a directory
// lib/<its file name> beside its real file's bin/ directory is carried
// at lib/<that name>, beside the bundle's bin/, unless --add put
// something there already.
void ClosureCollector::carry_own_libraries()
{
    if (!carries_glibc())
        return;
    std::vector<std::pair<std::string, fs::path>> programs;
    for (const auto& [name, item] : s_.items)
        if (item.facts && item.facts->is_executable() && item.loaded_by.empty() &&
            fs::path(name).parent_path() == BUNDLE_PROGRAM_DIR)
            programs.emplace_back(name, item.source);
    for (const auto& [name, source] : programs) {
        const std::string file = source.filename().string();
        const fs::path prefix = source.parent_path().parent_path();
        if (source.parent_path().filename() != "bin" || prefix.empty())
            continue;
        const fs::path library = prefix / "lib" / file;
        std::error_code error;
        const std::string inside = std::string(BUNDLE_LIBRARY_DIR) + "/" + file;
        if (!fs::is_directory(library, error) || s_.items.count(inside) != 0 || carried_plugin_paths_.count(inside))
            continue;
        bool added_already = false;
        for (const auto& [other, item] : s_.items)
            added_already = added_already || other.rfind(inside + "/", 0) == 0;
        if (added_already)
            continue;
        carried_plugin_paths_.insert(inside);
        const std::size_t files = add_tree(library, inside, TreeLinks::resolved);
        s_.plan.push_back({inside + "/", library,
                           "the library of " + name + ", which it finds beside its bin/ directory (" +
                               std::to_string(files) + (files == 1 ? " file)" : " files)")});
    }
}

} // namespace zirven
