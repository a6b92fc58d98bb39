// The closure walk of a bundle: from what the request named, every
// object's libraries as the loader would find them (library_search.cpp), in
// its search order and from the chain of objects that loaded the asking
// one; the loader that the executables name; and the redirection library
// that a glibc bundle's executables need first.
#include "bundle_collect.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/system/posix_io.hpp"

#include <algorithm>
#include <array>
#include <elf.h>
#include <fcntl.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// No interpreter, no needed library, and a program rather than a library:
// ET_EXEC, or ET_DYN with the PIE flag (static-pie). The loader itself and
// libraries without needs are ET_DYN without it, and stay in the closure.
bool is_static_program(const DynamicFacts& facts)
{
    return !facts.interpreter && facts.needed.empty() && (!facts.shared_object || (facts.flags_1 & DF_1_PIE) != 0);
}

} // namespace

std::string ClosureCollector::shown(const fs::path& path)
{
    return in_quotes(path.native());
}

std::vector<std::byte> ClosureCollector::read_file(const fs::path& path)
{
    return read_whole_file(path, "", FileKinds::regular_only);
}

bool ClosureCollector::starts_like_elf(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return false;
    std::array<std::byte, 4> head{};
    return read_some(fd.get(), head) == 4 && is_elf(head);
}

// An absolute path as plain as it gets: no "//", ".", or '/' at its end.
std::string ClosureCollector::normal_path(const std::string& path)
{
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// Follows every object's needs until nothing new turns up, with what
// glibc loads by itself.
void ClosureCollector::close_over()
{
    choose_machine();
    find_loader();
    carry_own_libraries();
    carry_package_programs();
    drain_queue();
    link_beside_programs();
    read_bundled_libc();
    // The redirection library brings its own needs (libc, and libdl before
    // glibc 2.34).
    if (add_redirect_library())
        drain_queue();
    summarize_glibc();
}

void ClosureCollector::drain_queue()
{
    while (!queue_.empty()) {
        const std::string name = queue_.front();
        queue_.pop_front();
        const BundleItem& item = s_.items.at(name);
        if (!item.facts)
            continue;
        for (const std::string& needed : item.facts->needed)
            resolve(needed, name, name);
        if (!s_.loader_name.empty() && item.facts->machine == s_.machine->e_machine)
            for (const PluginMatch& match : s_.items.at(name).plugins)
                carry_plugins(name, match);
        if (item.facts->imports_iconv_open && carries_glibc())
            add_gconv(name);
        if (!s_.loader_name.empty() && item.facts->machine == s_.machine->e_machine)
            carry_compiled_paths(name);
        if (queue_.empty())
            add_unwinder();
    }
}

void ClosureCollector::add_file(const std::string& name, const fs::path& source, const fs::path& origin,
                                const std::string& why, const std::string& loaded_by, bool as_is)
{
    check_entry_name(name);
    if (s_.items.count(name) != 0)
        throw Error("two files would land at " + in_quotes(name) + " in the bundle");
    BundleItem item;
    item.source = source;
    item.origin = origin;
    item.loaded_by = loaded_by;
    if (as_is) {
        s_.carried_as_is.insert(name);
    } else if (starts_like_elf(source)) {
        std::vector<std::byte> bytes = read_file(source);
        item.facts = read_dynamic_facts(bytes, shown(source));
        // A static program (static-pie too) needs no loader and no
        // library: it is carried byte for byte. patchelf would refuse one
        // and give the other a DT_RPATH that crashes it at every start.
        if (item.facts && is_static_program(*item.facts)) {
            item.facts.reset();
            s_.carried_as_is.insert(name);
        }
        if (item.facts)
            if (const MachineProfile* machine = profile_of_elf(item.facts->machine)) {
                std::vector<std::string> names{fs::path(name).filename().string(), source.filename().string()};
                if (item.facts->soname)
                    names.push_back(*item.facts->soname);
                item.plugins = match_plugin_recipes(bytes, names, *machine);
                // glibc's own paths (its locales, gconv modules, name
                // service files, the loader's cache) are kept apart by
                // the sealing of its loader and libc.
                const std::string file = source.filename().string();
                if (!is_glibc_library(file) && file != machine->loader &&
                    (!item.facts->soname || !is_glibc_library(*item.facts->soname)))
                    item.compiled = loaded_compiled_paths(bytes);
            }
    }
    if (std::optional<fs::path> real = root_.real(source))
        by_real_path_.emplace(*real, name);
    s_.items.emplace(name, std::move(item));
    if (s_.items.at(name).facts)
        queue_.push_back(name);
    if (!why.empty())
        s_.plan.push_back({name, source, why});
}

void ClosureCollector::add_link(const std::string& name, const fs::path& source, const std::string& target)
{
    check_entry_name(name);
    check_link_target(name, target);
    if (s_.items.count(name) != 0)
        throw Error("two files would land at " + in_quotes(name) + " in the bundle");
    BundleItem item;
    item.source = source;
    item.kind = AppEntry::Kind::symlink;
    item.link_target = target;
    s_.items.emplace(name, std::move(item));
}

// The machine of the main program (of the first ELF object when it is
// none); objects of other machines are carried as they are. An ELF main
// program that zirven has no profile for is refused: its libraries
// could not be found, and it would be packed without them.
void ClosureCollector::choose_machine()
{
    const BundleItem& main = s_.items.at(s_.main_name);
    if (s_.carried_as_is.count(s_.main_name) != 0)
        s_.notes.push_back(in_quotes(s_.main_name) +
                           " is a static program: it needs no library and no loader, and is carried as it is");
    else if (!main.facts && main.kind == AppEntry::Kind::file && starts_like_elf(main.source))
        throw Error(in_quotes(s_.main_name) + " is " + unbundled_elf_text(read_file(main.source)) +
                    ", which zirven cannot bundle: it bundles 64-bit " + machine_names("", " and ") + " programs");
    const BundleItem* first = main.facts ? &main : nullptr;
    for (const auto& [name, item] : s_.items)
        if (!first && item.facts)
            first = &item;
    s_.machine = first ? profile_of_elf(first->facts->machine) : &machine_profile(this_machine());
    for (auto& [name, item] : s_.items)
        if (item.facts && item.facts->machine != s_.machine->e_machine)
            item.facts.reset();
    search_.emplace(root_, *s_.machine);
}

// The loader that the bundled executables name; every one must name the
// same, since the bundle carries one C library.
void ClosureCollector::find_loader()
{
    std::string interpreter;
    for (const auto& [name, item] : s_.items) {
        if (!item.facts || !item.facts->is_executable())
            continue;
        if (interpreter.empty())
            interpreter = *item.facts->interpreter;
        else if (*item.facts->interpreter != interpreter)
            throw Error(in_quotes(name) + " names the loader " + in_quotes(*item.facts->interpreter) +
                        ", another than " + in_quotes(interpreter) + ": a bundle carries one C library");
    }
    if (interpreter.empty())
        return;  // nothing dynamic to start: the files are packed as they are
    const std::optional<fs::path> real = root_.real(root_.host(interpreter));
    if (!real)
        throw Error("the loader " + in_quotes(interpreter) + " that " + in_quotes(s_.main_name) + " names is not " +
                    (own_root_ ? std::string("on this machine") : "in --root " + shown(root_.top())));
    glibc_dir_ = real->parent_path();
    if (fs::path(interpreter).filename() == s_.machine->musl_loader) {
        // musl's loader is its libc: the names of its parts are itself,
        // and its search has no cache.
        s_.c_library = CLibrary::musl;
        search_.emplace(root_, *s_.machine, LibrarySearch::Loader::musl);
    }
    std::string& loader = s_.loader_name;
    loader = std::string(BUNDLE_LIBRARY_DIR) + "/" + fs::path(interpreter).filename().string();
    auto known = by_real_path_.find(*real);
    if (known != by_real_path_.end()) {
        loader = known->second;
    } else {
        add_file(loader, *real, glibc_dir_, "loader (PT_INTERP " + interpreter + ")");
        queue_.erase(std::remove(queue_.begin(), queue_.end(), loader), queue_.end());
    }
    s_.items.at(loader).loader = true;
    if (carries_glibc())
        learn_root_layout();
}

// The objects whose DT_RPATH the loader searches for a need of asking:
// asking, the object that loaded it, and so on to the executable. What
// the request named is a start of its own when it is an executable and
// is otherwise opened by the main program (dlopen), whose DT_RPATH the
// loader searches last.
std::vector<SearchObject> ClosureCollector::chain_of(const std::string& asking) const
{
    std::vector<SearchObject> chain;
    std::set<std::string> seen;
    for (std::string at = asking; !at.empty() && seen.insert(at).second;) {
        const BundleItem& item = s_.items.at(at);
        if (!item.facts)
            break;
        chain.push_back({at, &*item.facts, item.origin});
        if (!item.loaded_by.empty())
            at = item.loaded_by;
        else
            at = item.facts->is_executable() ? std::string() : s_.main_name;
    }
    return chain;
}

void ClosureCollector::resolve(const std::string& needed, const std::string& needer, const std::string& asking)
{
    if (needed.find('/') != std::string::npos)
        throw Error(in_quotes(needer) + " needs the library by path " + in_quotes(needed) +
                    ", which a bundle cannot carry");
    std::optional<FoundLibrary> found;
    if (s_.c_library == CLibrary::musl && musl_builtin(needed))
        return;  // the bundled loader itself
    if ((is_glibc_library(needed) || needed == s_.machine->loader) && carries_glibc()) {
        // glibc's libraries must match its loader: from its build only.
        const fs::path candidate = glibc_dir_ / needed;
        const std::optional<fs::path> real = search_->usable(candidate);
        if (!real)
            throw Error("glibc library " + needed + " needed by " + in_quotes(needer) +
                        " is not beside the loader in " + shown(glibc_dir_));
        found = FoundLibrary{candidate, *real, "the loader's glibc build"};
    } else if (const std::vector<SearchObject> chain = chain_of(asking); !chain.empty()) {
        found = search_->find(needed, chain);
    }
    if (!found && s_.items.count(needer) != 0 && s_.items.at(needer).carried_tree) {
        // A plugin directory often holds plugins for libraries that the
        // root does not have (an audio output's); there they fail to
        // load, and so they do in the bundle.
        s_.notes.push_back(in_quotes(needer) + " is carried without the library " + needed +
                           ", which the root lacks: it fails to load, as it does there");
        return;
    }
    if (!found)
        throw Error("library " + needed + " needed by " + in_quotes(needer) + " was not found");
    if (const auto known = by_real_path_.find(found->real); known != by_real_path_.end()) {
        // In the bundle already; where a carried tree holds it (gcc's
        // libstdc++.so link, carried as its file), the loader still
        // looks for it in the library directory: a link leads there.
        const std::string name = std::string(BUNDLE_LIBRARY_DIR) + "/" + needed;
        if (fs::path(known->second).parent_path() != BUNDLE_LIBRARY_DIR && s_.items.count(name) == 0)
            add_link(name, found->real,
                     fs::path(known->second).lexically_relative(BUNDLE_LIBRARY_DIR).generic_string());
        return;
    }
    const std::string name = std::string(BUNDLE_LIBRARY_DIR) + "/" + needed;
    if (s_.items.count(name) != 0)
        throw Error("two libraries would land at " + in_quotes(name) + ": " + shown(s_.items.at(name).source) +
                    " and " + shown(found->real));
    add_file(name, found->real, found->path.parent_path(), "needed by " + needer + " (" + found->how + ")",
             s_.items.count(asking) != 0 ? asking : std::string());
    s_.plan.back().source = found->path;
}

// The redirection library, which every executable of a bundle that
// carries glibc needs first (bundle_rewrite.cpp) when its table has
// anything to name: carried compiled-in paths that it leads into the
// bundle, sealed ones that the root lacks, the shells that carried helpers
// fall back to. A bundle without any loads nothing more than its
// program's own needs. Returns whether it was added.
bool ClosureCollector::add_redirect_library()
{
    if (!carries_glibc() || (s_.redirected.empty() && s_.sealed.empty() && pending_shells_.empty()))
        return false;
    // The shell comes along only with carried trees, whose helpers a
    // program may start through it (git's upload-pack).
    for (const PendingShell& shell : pending_shells_) {
        const std::string inside = shell.path.substr(1);
        if (s_.items.count(inside) == 0) {
            add_file(inside, shell.real, shell.real.parent_path(), shell.why);
            s_.items.at(inside).carried_tree = true;
        }
        s_.fallbacks.push_back(shell.path);
    }
    const fs::path library = find_redirect_library(machine_name(s_.machine->machine));
    s_.redirect_library = REDIRECT_LIBRARY_ENTRY;
    const auto counted = [](std::size_t count, const char* what) {
        return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    std::vector<std::string> parts;
    if (!s_.redirected.empty())
        parts.push_back("leads " + counted(s_.redirected.size(), "carried compiled-in path") + " into the bundle");
    if (!s_.sealed.empty())
        parts.push_back("leads " + counted(s_.sealed.size(), "path") + " that the root lacks to where nothing is");
    if (!s_.fallbacks.empty())
        parts.push_back("leads " + counted(s_.fallbacks.size(), "shell") + " to the bundle's where the machine has none");
    std::string why = "path redirection";
    for (std::size_t i = 0; i < parts.size(); ++i)
        why += (i == 0 ? ": " : "; ") + parts[i];
    add_file(s_.redirect_library, library, library.parent_path(), why);
    BundleItem& item = s_.items.at(s_.redirect_library);
    item.compiled.clear();
    // It takes dlsym at the version of glibc's first release for the
    // machine, which libdl.so.2 defined until glibc 2.34 and libc.so.6
    // defines since.
    if (!s_.glibc.release.empty() && !version_less("GLIBC_" + s_.glibc.release, "GLIBC_2.34") && item.facts) {
        std::vector<std::string>& needed = item.facts->needed;
        const auto libdl = std::find(needed.begin(), needed.end(), Bundle::State::LIBDL_NAME);
        if (libdl != needed.end()) {
            needed.erase(libdl);
            s_.redirect_without_libdl = true;
        }
    }
    return true;
}

} // namespace zirven
