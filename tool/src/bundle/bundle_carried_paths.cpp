// The absolute paths compiled into a bundle's objects that it carries at
// their own paths inside (the redirection library leads them there), those
// the root lacks that it seals, and the helper programs of a requested
// program's package, which it starts by name from a compiled-in directory.
#include "bundle_collect.hpp"

#include "zirven/format.h"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

// The compiled-in paths of the object name that exist in the root and
// may be carried (stays_on_machine, --exclude), each at its own path in
// the bundle, once; the redirection table lists them. Those that a
// recipe of the object deals with are the recipe's.
void ClosureCollector::carry_compiled_paths(const std::string& name)
{
    if (!carries_glibc()) {
        // Said once, and only for a path that a glibc bundle would carry.
        const BundleItem& item = s_.items.at(name);
        const bool by_program = item.facts && item.facts->is_executable();
        const bool would_carry =
            std::any_of(item.compiled.begin(), item.compiled.end(), [&](const CompiledPath& compiled) {
                const std::optional<fs::path> real = root_.real(root_.host(compiled.path));
                std::error_code error;
                return real && fs::exists(*real, error) &&
                       !stays_on_machine(compiled.path, fs::is_directory(*real, error), by_program, *s_.machine);
            });
        if (would_carry && !non_glibc_noted_) {
            non_glibc_noted_ = true;
            s_.notes.push_back("the bundle's C library is not glibc: the paths compiled into its objects "
                               "(plugins, helpers, data) are not carried, and lead to the machine's files");
        }
        return;
    }
    const std::vector<CompiledPath> compiled = s_.items.at(name).compiled;
    std::vector<std::string> recipes;
    for (const PluginMatch& match : s_.items.at(name).plugins) {
        for (const std::vector<std::string>* list : {&match.paths, &match.sealed, &match.carried})
            for (const std::string& text : *list)
                for (const std::string& path : split_path_list(text))
                    if (!path.empty() && path.front() == '/')
                        recipes.push_back(normal_path(path));
    }
    const std::string tree_top = s_.items.at(name).tree_top;
    for (const CompiledPath& compiled_path : compiled) {
        const std::string& path = compiled_path.path;
        if (!tree_top.empty() && !at_or_below(path, tree_top))
            continue;
        const bool recipe = std::any_of(recipes.begin(), recipes.end(), [&](const std::string& owned) {
            return at_or_below(path, owned) || at_or_below(owned, path);
        });
        if (!recipe && !owned_by_recipe(path, *s_.machine))
            carry_compiled_path(path, name, compiled_path.string);
    }
}

void ClosureCollector::carry_compiled_path(const std::string& path, const std::string& asker, const std::string& string)
{
    if (considered_.count(path) != 0)
        return;
    considered_.insert(path);
    const std::string inside = path.substr(1);
    if (inside_carried_tree(inside) || carried_plugin_paths_.count(inside) != 0)
        return;
    for (const std::string& taken : s_.redirected)
        if (at_or_below(path, taken))
            return;
    const std::optional<fs::path> real = root_.real(root_.host(path));
    std::error_code error;
    if (!real || !fs::exists(*real, error)) {
        seal_missing_path(path);
        return;
    }
    const bool directory = fs::is_directory(*real, error);
    const BundleItem& asking = s_.items.at(asker);
    if (!directory && fallback_shell(path) && asking.facts && asking.facts->is_executable()) {
        pending_shells_.push_back({path, *real, "compiled into " + asker + " as " + in_quotes(string) +
                                                    ": the machine's shell, and the bundle's where the "
                                                    "machine has none"});
        return;
    }
    // A helper's own helpers are not followed: a pager names an
    // editor, the editor its whole runtime.
    const bool by_program = asking.facts && asking.facts->is_executable() && !asking.named_helper;
    if (stays_on_machine(path, directory, by_program, *s_.machine))
        return;
    // A path comes with the tree of the program's own that holds it, up
    // to the first directory too general to carry or a recipe's: its
    // siblings are what the program finds beside it by relative names
    // (units' definitions.units includes currency.units, ruby's
    // vendor_ruby lies beside 3.1.0, groff's tmac beside its font).
    // ELF files and helper programs in the machine's general
    // directories stay single files.
    const std::string unit = carried_unit(path);
    if (unit != path) {
        considered_.erase(unit);
        carry_compiled_path(unit, asker, string);
        return;
    }
    const std::string why_text = "compiled into " + asker + " as " + in_quotes(string);
    for (const std::string& excluded : s_.excludes)
        if (at_or_below(path, normal_path(excluded))) {
            s_.notes.push_back(path + " stays the machine's (--exclude): " + why_text);
            return;
        }
    if (directory) {
        const TreeSize size = measure_tree(*real);
        if (size.bytes > CARRIED_TREE_MAX_BYTES) {
            s_.notes.push_back(path + " stays the machine's: " + std::to_string(size.bytes >> 20) +
                               " MiB, more than a bundle carries of one tree (" +
                               std::to_string(CARRIED_TREE_MAX_BYTES >> 20) + " MiB); " + why_text);
            return;
        }
        // What was carried below it is carried again as part of it.
        std::erase_if(s_.redirected, [&](const std::string& taken) { return at_or_below(taken, path); });
        const std::size_t files = add_tree(*real, inside, TreeLinks::resolved);
        for (auto& [entry, item] : s_.items)
            if (item.carried_tree && item.tree_top.empty() && entry.rfind(inside + "/", 0) == 0)
                item.tree_top = path;
        // An empty tree (a site directory) is led where nothing is, as
        // a missing one: what the machine puts there is not taken.
        if (files == 0) {
            s_.sealed.push_back(path);
            return;
        }
        s_.plan.push_back({inside + "/", *real,
                           why_text + " (" + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                               size_text(size.bytes) + ")"});
    } else if (s_.items.count(inside) == 0) {
        // A file that the bundle carries already (a library of the
        // closure named by its absolute path) is that file, not a
        // second copy that the loader would load beside it.
        const auto known = by_real_path_.find(*real);
        if (known != by_real_path_.end() && s_.items.at(known->second).kind == AppEntry::Kind::file) {
            const fs::path relative = fs::path(known->second).lexically_relative(fs::path(inside).parent_path());
            add_link(inside, *real, relative.generic_string());
            s_.plan.push_back({inside, *real, why_text + " (the bundle's " + known->second + ")"});
        } else {
            add_file(inside, *real, real->parent_path(), why_text);
            s_.items.at(inside).carried_tree = true;
            s_.items.at(inside).named_helper = by_program;
        }
    }
    s_.redirected.push_back(path);
}

// The topmost directory above path that may be carried (not too
// general, not a recipe's, not the machine's), or path itself.
std::string ClosureCollector::carried_unit(const std::string& path) const
{
    std::string unit = path;
    for (fs::path up = fs::path(path).parent_path(); up.has_relative_path(); up = up.parent_path()) {
        const std::string text = up.string();
        if (std::count(text.begin(), text.end(), '/') < 2 || stays_on_machine(text, true, false, *s_.machine) ||
            owned_by_recipe(text, *s_.machine))
            break;
        unit = text;
    }
    return unit;
}

// A compiled-in path that the root lacks is led into the bundle all the
// same, where nothing is: on a machine that has it (another version of
// the program's plugins or data), the bundled program would otherwise
// take the machine's. Only below a top directory that the root has
// ("/usr/lib/tcl8.6", not a stray "/objectsH" of the object's data),
// never in the bin directories (the machine's commands), and never what
// stays the machine's (read as a file: "/etc/gitconfig").
void ClosureCollector::seal_missing_path(const std::string& path)
{
    const fs::path top = *fs::path(path).relative_path().begin();
    std::error_code error;
    const std::optional<fs::path> real_top = root_.real(root_.host(fs::path("/") / top));
    if (!real_top || !fs::is_directory(*real_top, error) || stays_on_machine(path, false, false, *s_.machine))
        return;
    if (below_bin_directory(path))
        return;
    for (const std::string& taken : s_.sealed)
        if (at_or_below(path, taken))
            return;
    // A table of plain paths is small; a program that holds thousands of
    // them gets the first ones sealed, and a note.
    sealed_bytes_ += path.size() + 1;
    if (sealed_bytes_ > REDIRECT_TABLE_MAX / 2) {
        if (!sealed_noted_)
            s_.notes.push_back("more compiled-in paths that the root lacks than the bundle's table holds: " +
                               path + " and later ones lead to the machine's files where it has them");
        sealed_noted_ = true;
        return;
    }
    s_.sealed.push_back(path);
}

// What the regular files below source hold, links not followed; stops
// counting once past the limit.
ClosureCollector::TreeSize ClosureCollector::measure_tree(const fs::path& source)
{
    TreeSize size;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(source, error);
         !error && it != fs::recursive_directory_iterator() && size.bytes <= CARRIED_TREE_MAX_BYTES;
         it.increment(error)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
            size.bytes += static_cast<std::uint64_t>(entry.st_size);
            ++size.files;
        }
    }
    return size;
}

std::string ClosureCollector::size_text(std::uint64_t bytes)
{
    if (bytes >= (std::uint64_t{10} << 20))
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (std::uint64_t{10} << 10))
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A program often starts the other programs of its package by name,
// from a bin directory compiled into it (groff runs troff and grotty
// from "/usr/bin"). Where the root has a package database (dpkg's), the
// programs in bin directories of the package that holds a program the
// request names are carried at their own paths, with their closure, as
// helpers; the redirection then finds them wherever that directory is
// searched. A program of the same name that the request carries already
// stays the one.
void ClosureCollector::carry_package_programs()
{
    if (!carries_glibc() || requested_.empty())
        return;
    const fs::path info = root_.host("/var/lib/dpkg/info");
    std::error_code error;
    if (!fs::is_directory(info, error))
        return;
    std::set<std::string> wanted;
    for (const auto& [given, real] : requested_) {
        wanted.insert(given);
        wanted.insert(real);
    }
    for (auto it = fs::directory_iterator(info, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().extension() != ".list")
            continue;
        std::vector<std::string> lines;
        bool holds = false;
        std::istringstream text(read_text(it->path()));
        for (std::string line; std::getline(text, line);) {
            holds = holds || wanted.count(line) != 0;
            lines.push_back(std::move(line));
        }
        if (!holds)
            continue;
        const std::string package = it->path().stem().string();
        for (const std::string& line : lines)
            if (is_package_helper(line))
                carry_helper(line, package);
    }
}

std::string ClosureCollector::read_text(const fs::path& path)
{
    const std::vector<std::byte> bytes = read_whole_file(path, "", FileKinds::regular_only);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool ClosureCollector::is_package_helper(const std::string& path) const
{
    return in_bin_directory(path) && !stays_on_machine(path, false, true, *s_.machine);
}

void ClosureCollector::carry_helper(const std::string& path, const std::string& package)
{
    const std::string inside = normal_path(path).substr(1);
    if (considered_.count(normal_path(path)) != 0 || s_.items.count(inside) != 0)
        return;
    considered_.insert(normal_path(path));
    const std::optional<fs::path> real = root_.real(root_.host(path));
    std::error_code error;
    if (!real || !fs::is_regular_file(*real, error))
        return;
    for (const auto& [given, requested] : requested_)
        if (given == path || requested == path)
            return;
    add_file(inside, *real, real->parent_path(), "a program of the package " + package + ", a helper of " +
                                                      s_.main_name);
    s_.items.at(inside).carried_tree = true;
    s_.redirected.push_back(normal_path(path));
}

// A relocatable program looks for its trees from its own place before
// (or instead of) the compiled-in paths: cpp in <prefix>/bin looks for
// cc1 below <prefix>/lib/gcc, which for the bundled one is the bundle's
// lib/gcc. A carried path below the install prefix of a program that
// the request names gets a link at that place too, leading to its copy
// (lib/gcc -> ../usr/lib/gcc), where nothing else of the bundle is.
void ClosureCollector::link_beside_programs()
{
    std::vector<fs::path> prefixes;
    for (const auto& [name, item] : s_.items)
        if (item.facts && item.facts->is_executable() && item.loaded_by.empty() && !item.carried_tree &&
            fs::path(name).parent_path() == BUNDLE_PROGRAM_DIR && item.source.parent_path().filename() == "bin")
            if (const std::optional<fs::path> inside = path_in_root(item.source.parent_path().parent_path()))
                prefixes.push_back(*inside);
    const std::vector<std::string> carried = s_.redirected;
    for (const fs::path& prefix : prefixes) {
        const std::string top = normal_path(prefix.string());
        for (const std::string& path : carried) {
            if (top == "/" || !at_or_below(path, top) || path == top)
                continue;
            const std::string place = path.substr(top.size() + 1);
            const std::string first = fs::path(place).begin()->string();
            if (first == BUNDLE_PROGRAM_DIR || s_.items.count(place) != 0 ||
                std::any_of(s_.items.begin(), s_.items.end(), [&](const auto& entry) {
                    return entry.first.rfind(place + "/", 0) == 0 || at_or_below(place, entry.first);
                }))
                continue;
            const std::string target =
                fs::path(path.substr(1)).lexically_relative(fs::path(place).parent_path()).generic_string();
            add_link(place, root_.host(prefix / place), target);
            s_.plan.push_back({place, prefix / place, "a link to " + path.substr(1) +
                                                          ", where the program looks for it from its own place"});
        }
    }
}

} // namespace zirven
