// The trees that a bundle carries whole: the tree walks, the plugin and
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

// Bundles the files and links below source at dest/<their path below
// source>; other kinds (sockets, FIFOs, devices) are passed over. ELF
// files among them get their closure like the program, unless as_is.
// Returns how many entries were added.
std::size_t ClosureCollector::add_tree(const fs::path& source, const std::string& dest, bool as_is)
{
    std::size_t entries = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(source, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = dest + "/" + path.lexically_relative(source).generic_string();
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0)
            throw_system_error("cannot read " + shown(path), errno);
        if (S_ISLNK(entry.st_mode))
            add_link(name, path, fs::read_symlink(path).string());
        else if (S_ISREG(entry.st_mode))
            add_file(name, path, path.parent_path(), {}, {}, as_is);
        else
            continue;
        ++entries;
    }
    if (error)
        throw Error("cannot read directory " + shown(source) + ": " + error.message());
    return entries;
}

// A tree of plugins or data, at dest: like add_tree, but a link that
// leads out of the tree, which would name the machine's file in the
// bundle, is carried as the file it leads to, and one that leads
// nowhere is left out, as are links to directories outside.
std::size_t ClosureCollector::add_data_tree(const fs::path& source, const std::string& dest)
{
    std::size_t entries = 0;
    std::error_code error;
    const fs::path top = fs::weakly_canonical(source, error);
    for (auto it = fs::recursive_directory_iterator(source, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = dest + "/" + path.lexically_relative(source).generic_string();
        if (s_.items.count(name) != 0)
            continue;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0)
            throw_system_error("cannot read " + shown(path), errno);
        if (S_ISREG(entry.st_mode)) {
            add_file(name, path, path.parent_path(), {});
            s_.items.at(name).carried_tree = true;
            ++entries;
            continue;
        }
        if (!S_ISLNK(entry.st_mode))
            continue;
        const std::optional<fs::path> real = root_.real(path);
        std::error_code ignored;
        if (!real || !fs::exists(*real, ignored))
            continue;
        const fs::path relative = real->lexically_relative(top);
        const fs::path target = fs::read_symlink(path);
        if (target.is_relative() && !relative.empty() && *relative.begin() != ".." && relative != ".") {
            add_link(name, path, target.string());
            ++entries;
        } else if (fs::is_regular_file(*real, ignored)) {
            add_file(name, *real, real->parent_path(), {});
            s_.items.at(name).carried_tree = true;
            ++entries;
        } else if (fs::is_directory(*real, ignored) && relative.begin() != relative.end() &&
                   *relative.begin() == ".." && top.lexically_relative(*real).begin()->string() == "..") {
            // A directory that a link leads to outside the tree (groff's
            // site-tmac, which is /etc/groff) is carried at the link's
            // place; never one that holds the tree, which would loop.
            entries += add_data_tree(*real, name);
        }
    }
    if (error)
        throw Error("cannot read directory " + shown(source) + ": " + error.message());
    return entries;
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
            const std::size_t files = add_data_tree(*real, inside);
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
        const std::size_t files = add_data_tree(library, inside);
        s_.plan.push_back({inside + "/", library,
                           "the library of " + name + ", which it finds beside its bin/ directory (" +
                               std::to_string(files) + (files == 1 ? " file)" : " files)")});
    }
}

} // namespace zirven
