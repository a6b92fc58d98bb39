// The closure walk of a bundle: the files that the request names, then every
// object's libraries as the loader would find them (library_search.cpp), the
// loader, and what glibc loads by itself.
#include "zirven/bundle/bundle_state.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/bundle/library_search.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/system/posix_io.hpp"

#include <algorithm>
#include <array>
#include <elf.h>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fnmatch.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The libraries of the glibc build itself, its loader aside (the machine's
// profile names it): they must all come from the one build that the loader
// belongs to, since they share GLIBC_PRIVATE symbols.
const std::set<std::string, std::less<>> GLIBC_LIBRARIES = {
    "libc.so.6",          "libm.so.6",         "libmvec.so.1",           "libpthread.so.0",   "libdl.so.2",
    "librt.so.1",         "libresolv.so.2",    "libutil.so.1",           "libanl.so.1",       "libBrokenLocale.so.1",
    "libthread_db.so.1",  "libc_malloc_debug.so.0", "libnss_files.so.2", "libnss_dns.so.2",   "libnss_compat.so.2",
    "libnss_hesiod.so.2"};

// glibc loads it by itself for pthread_cancel, pthread_exit and backtraces.
constexpr const char* UNWINDER = "libgcc_s.so.1";

std::string shown(const fs::path& path)
{
    return in_quotes(path.native());
}

std::vector<std::byte> read_file(const fs::path& path)
{
    return read_whole_file(path, "", FileKinds::regular_only);
}

// No interpreter, no needed library, and a program rather than a library:
// ET_EXEC, or ET_DYN with the PIE flag (static-pie). The loader itself and
// libraries without needs are ET_DYN without it, and stay in the closure.
bool is_static_program(const DynamicFacts& facts)
{
    return !facts.interpreter && facts.needed.empty() && (!facts.shared_object || (facts.flags_1 & DF_1_PIE) != 0);
}

bool starts_like_elf(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return false;
    std::array<std::byte, 4> head{};
    return read_some(fd.get(), head) == 4 && is_elf(head);
}

// A DEST of --add, or the main program's place: relative, normal, not above the root.
std::string bundle_name(const std::string& given, const std::string& what)
{
    fs::path path = fs::path(given).lexically_normal();
    if (given.empty() || path.is_absolute() || path.empty() || *path.begin() == ".." || path == ".")
        throw Error(what + " " + in_quotes(given) + " must be a relative path inside the bundle");
    std::string name = path.generic_string();
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    check_entry_name(name);
    return name;
}

// An absolute path as plain as it gets: no "//", ".", or '/' at its end.
std::string normal_path(const std::string& path)
{
    std::string normal = fs::path(path).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

class ClosureCollector {
public:
    ClosureCollector(Bundle::State& state, const fs::path& root)
        : s_(state), own_root_(root.empty()), root_(own_root_ ? fs::path("/") : root)
    {
    }

    void add_program(const fs::path& program)
    {
        // With --root the program is a file of that tree, as its machine names it.
        const fs::path path = own_root_ ? program : root_.top() / program.relative_path();
        struct stat status {};
        if (own_root_ && ::stat(path.c_str(), &status) != 0)
            throw_system_error("--program " + shown(program), errno);
        const std::optional<fs::path> real = root_.real(path);
        if (!real)
            throw Error("--program " + shown(program) + " is not in --root " + shown(root_.top()));
        if (::stat(real->c_str(), &status) != 0)
            throw_system_error("--program " + shown(program), errno);
        if (!S_ISREG(status.st_mode))
            throw Error("--program " + shown(program) + " is not a regular file");
        s_.main_name = std::string(BUNDLE_PROGRAM_DIR) + "/" + program.filename().string();
        check_entry_name(s_.main_name);
        // $ORIGIN of the program is where /proc/self/exe leads: the real file.
        add_file(s_.main_name, *real, real->parent_path(), "program");
        remember_requested(path, *real);
        if (!s_.items.at(s_.main_name).facts && !starts_like_elf(*real))
            add_interpreter_of(program, *real);
    }

    // A script given as --program brings the interpreter that its "#!" line
    // names (through env: found in PATH, or in the root's bin directories),
    // which then runs it; anything else that is no ELF file cannot start.
    void add_interpreter_of(const fs::path& program, const fs::path& script)
    {
        const std::optional<Shebang> shebang = read_shebang(script);
        if (!shebang)
            throw Error("--program " + shown(program) + " is neither an ELF program nor a script starting with '#!'");
        const std::string name = shebang->program_name();
        std::optional<fs::path> interpreter;
        if (shebang->through_env()) {
            const char* path = own_root_ ? std::getenv("PATH") : nullptr;
            for (const std::string& directory : split_path_list(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"))
                if (!interpreter && fs::path(directory).is_absolute())
                    interpreter = root_.real(root_.host(fs::path(directory) / name));
        } else if (fs::path(shebang->interpreter).is_absolute()) {
            interpreter = root_.real(root_.host(shebang->interpreter));
        }
        if (!interpreter)
            throw Error("--program " + shown(program) + " starts with '#!" + shebang->interpreter + "', which " +
                        (own_root_ ? "this machine" : "--root") + " does not have");
        const std::string bundled = std::string(BUNDLE_PROGRAM_DIR) + "/" + name;
        add_file(bundled, *interpreter, interpreter->parent_path(), "interpreter of " + s_.main_name);
        remember_requested(*interpreter, *interpreter);
    }

    void add_app_dir(const fs::path& app_dir, const std::string& main_path, const EntryExcludes& excludes)
    {
        s_.main_name = resolve_main(app_dir, main_path);
        for (AppEntry& entry : collect_app_entries(app_dir, s_.main_name, {}, excludes)) {
            if (entry.kind == AppEntry::Kind::symlink)
                add_link(entry.name, entry.source, entry.link_target);
            else
                add_file(entry.name, entry.source, entry.source.parent_path(), {});
        }
    }

    // --add (as_is false) or --add-as-is SRC:DEST.
    void add(const std::string& argument, bool as_is)
    {
        const std::string option = as_is ? "--add-as-is" : "--add";
        const std::size_t colon = argument.rfind(':');
        if (colon == std::string::npos)
            throw Error(option + " " + in_quotes(argument) + " must be SOURCE:DEST");
        const fs::path source = argument.substr(0, colon);
        const std::string dest = bundle_name(argument.substr(colon + 1), option + " destination");
        struct stat status {};
        if (::stat(source.c_str(), &status) != 0)
            throw_system_error(option + " " + shown(source), errno);
        const std::string how = as_is ? "added as it is" : "added";
        if (S_ISREG(status.st_mode)) {
            add_file(dest, source, source.parent_path(), how, {}, as_is);
            return;
        }
        if (!S_ISDIR(status.st_mode))
            throw Error(option + " " + shown(source) + " is neither a regular file nor a directory");
        const std::size_t files = add_tree(source, dest, as_is);
        s_.plan.push_back({dest + "/", source, how + ": " + std::to_string(files) + " files and links"});
    }

    // Follows every object's needs until nothing new turns up, with what
    // glibc loads by itself.
    void close_over()
    {
        choose_machine();
        find_loader();
        carry_own_libraries();
        carry_package_programs();
        drain_queue();
        link_beside_programs();
        // The redirection library brings its own needs (libc, libdl).
        if (add_redirect_library())
            drain_queue();
        summarize_glibc();
    }

private:
    void drain_queue()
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
            if (queue_.empty() && carries_glibc() && !unwinder_added_) {
                unwinder_added_ = true;
                // Opened by libc (dlopen), whose chain of loaders leads to the program.
                const std::string& libc = BundleGlibc::libc_name();
                resolve(UNWINDER, "glibc (for thread cancellation and unwinding)",
                        s_.items.count(libc) != 0 ? libc : s_.main_name);
            }
        }
    }

    void add_file(const std::string& name, const fs::path& source, const fs::path& origin, const std::string& why,
                  const std::string& loaded_by = {}, bool as_is = false)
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
                    if (GLIBC_LIBRARIES.count(file) == 0 && file != machine->loader &&
                        (!item.facts->soname || GLIBC_LIBRARIES.count(*item.facts->soname) == 0))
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

    void add_link(const std::string& name, const fs::path& source, const std::string& target)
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
    void choose_machine()
    {
        const BundleItem& main = s_.items.at(s_.main_name);
        if (s_.carried_as_is.count(s_.main_name) != 0)
            s_.notes.push_back(in_quotes(s_.main_name) +
                               " is a static program: it needs no library and no loader, and is carried as it is");
        else if (!main.facts && main.kind == AppEntry::Kind::file && starts_like_elf(main.source))
            throw Error(in_quotes(s_.main_name) + " is " + unbundled_elf_text(read_file(main.source)) +
                        ", which zirven cannot bundle: it bundles 64-bit x86_64 and aarch64 programs");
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
    void find_loader()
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

    // Where the root keeps glibc, learnt from the root itself rather than
    // taken from Debian's layout: $LIB (and the recipes' {LIB}) is the
    // directory of its libc below "/" or "/usr" ("lib/x86_64-linux-gnu" on
    // Debian, "lib64" on Fedora's, "lib" on Arch's), and the gconv
    // directory is the one its libc was built with, which the libc names
    // with its module cache after it. The machine's profile is kept for what
    // the root does not say.
    void learn_root_layout()
    {
        s_.root_machine = *s_.machine;
        const std::optional<fs::path> libc = root_.real(glibc_dir_ / "libc.so.6");
        if (!libc)
            return;
        if (const std::optional<fs::path> inside = path_in_root(libc->parent_path())) {
            std::string lib = normal_path(inside->string());
            for (const std::string_view prefix : {"/usr/", "/"})
                if (lib.rfind(prefix, 0) == 0) {
                    lib = lib.substr(prefix.size());
                    break;
                }
            if (!lib.empty()) {
                s_.root_lib = lib;
                s_.root_machine.lib = s_.root_lib;
            }
        }
        const std::string cache = "/gconv-modules.cache";
        for (const CompiledPath& named : compiled_paths(read_file(*libc))) {
            const std::string& path = named.string;
            if (path.size() > cache.size() && path.compare(path.size() - cache.size(), cache.size(), cache) == 0) {
                s_.root_gconv = path.substr(0, path.size() - cache.size());
                s_.root_machine.gconv_dir = s_.root_gconv;
                break;
            }
        }
        s_.machine = &s_.root_machine;
        const LibrarySearch::Loader kind = LibrarySearch::Loader::glibc;
        search_.emplace(root_, *s_.machine, kind);
    }

    // The objects whose DT_RPATH the loader searches for a need of asking:
    // asking, the object that loaded it, and so on to the executable. What
    // the request named is a start of its own when it is an executable and
    // is otherwise opened by the main program (dlopen), whose DT_RPATH the
    // loader searches last.
    std::vector<SearchObject> chain_of(const std::string& asking) const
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

    void resolve(const std::string& needed, const std::string& needer, const std::string& asking)
    {
        if (needed.find('/') != std::string::npos)
            throw Error(in_quotes(needer) + " needs the library by path " + in_quotes(needed) +
                        ", which a bundle cannot carry");
        std::optional<FoundLibrary> found;
        if (s_.c_library == CLibrary::musl && musl_builtin(needed))
            return;  // the bundled loader itself
        if ((GLIBC_LIBRARIES.count(needed) != 0 || needed == s_.machine->loader) && carries_glibc()) {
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

    // Bundles the files and links below source at dest/<their path below
    // source>; other kinds (sockets, FIFOs, devices) are passed over. ELF
    // files among them get their closure like the program, unless as_is.
    // Returns how many entries were added.
    std::size_t add_tree(const fs::path& source, const std::string& dest, bool as_is = false)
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

    // What the recipe of match names for the object name: the paths that
    // exist in the root, each at its own path in the bundle (once, however
    // many objects name it), and the launcher's values for the recipe's
    // variables.
    void carry_plugins(const std::string& name, const PluginMatch& match)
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

    void add_fill_candidates(const std::vector<std::string>& patterns, const std::vector<std::string>& paths,
                             const PluginRecipe& recipe)
    {
        for (const std::string& pattern : patterns)
            for (const auto& [name, item] : s_.items)
                if (item.kind == AppEntry::Kind::file && ::fnmatch(pattern.c_str(), ("/" + name).c_str(), 0) == 0)
                    s_.fill_candidates.push_back({name, paths, &recipe});
    }

    // The compiled-in paths of the object name that exist in the root and
    // may be carried (stays_on_machine, --exclude), each at its own path in
    // the bundle, once; the redirection table lists them. Those that a
    // recipe of the object deals with are the recipe's.
    void carry_compiled_paths(const std::string& name)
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

    // A program often starts the other programs of its package by name,
    // from a bin directory compiled into it (groff runs troff and grotty
    // from "/usr/bin"). Where the root has a package database (dpkg's), the
    // programs in bin directories of the package that holds a program the
    // request names are carried at their own paths, with their closure, as
    // helpers; the redirection then finds them wherever that directory is
    // searched. A program of the same name that the request carries already
    // stays the one.
    void carry_package_programs()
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

    static std::string read_text(const fs::path& path)
    {
        const std::vector<std::byte> bytes = read_whole_file(path, "", FileKinds::regular_only);
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    bool is_package_helper(const std::string& path) const
    {
        return in_bin_directory(path) && !stays_on_machine(path, false, true, *s_.machine);
    }

    void carry_helper(const std::string& path, const std::string& package)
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

    // An interpreter finds its library from its own place: python3.11 in
    // <prefix>/bin looks for <prefix>/lib/python3.11. For each program that
    // the request names (the main, a script's interpreter), a directory
    // lib/<its file name> beside its real file's bin/ directory is carried
    // at lib/<that name>, beside the bundle's bin/, unless --add put
    // something there already.
    void carry_own_libraries()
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

    // A relocatable program looks for its trees from its own place before
    // (or instead of) the compiled-in paths: cpp in <prefix>/bin looks for
    // cc1 below <prefix>/lib/gcc, which for the bundled one is the bundle's
    // lib/gcc. A carried path below the install prefix of a program that
    // the request names gets a link at that place too, leading to its copy
    // (lib/gcc -> ../usr/lib/gcc), where nothing else of the bundle is.
    void link_beside_programs()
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

    // The absolute path that the root's machine sees for host, a path of
    // this machine inside the root; nothing for one outside it.
    std::optional<fs::path> path_in_root(const fs::path& host) const
    {
        if (own_root_)
            return host;
        const fs::path relative = host.lexically_relative(root_.top());
        if (relative.empty() || *relative.begin() == "..")
            return std::nullopt;
        return fs::path("/") / relative;
    }

    // A program that the request names, as the root's machine names it and
    // with its links followed (host paths of this machine).
    void remember_requested(const fs::path& given, const fs::path& real)
    {
        const std::optional<fs::path> named = path_in_root(given.is_absolute() ? given : fs::absolute(given));
        const std::optional<fs::path> resolved = path_in_root(real);
        if (named && resolved)
            requested_.emplace_back(normal_path(named->string()), normal_path(resolved->string()));
    }

    bool carries_glibc() const
    {
        return !s_.loader_name.empty() && fs::path(s_.loader_name).filename() == s_.machine->loader;
    }

    void carry_compiled_path(const std::string& path, const std::string& asker, const std::string& string)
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
            const std::size_t files = add_data_tree(*real, inside);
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
    std::string carried_unit(const std::string& path) const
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
    void seal_missing_path(const std::string& path)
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

    struct TreeSize {
        std::uint64_t bytes = 0;
        std::size_t files = 0;
    };

    // What the regular files below source hold, links not followed; stops
    // counting once past the limit.
    static TreeSize measure_tree(const fs::path& source)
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

    static std::string size_text(std::uint64_t bytes)
    {
        if (bytes >= (std::uint64_t{10} << 20))
            return std::to_string(bytes >> 20) + " MiB";
        if (bytes >= (std::uint64_t{10} << 10))
            return std::to_string(bytes >> 10) + " KiB";
        return std::to_string(bytes) + " bytes";
    }

    // The redirection library, which every executable of a bundle that
    // carries glibc needs first (bundle_rewrite.cpp): it leads carried
    // compiled-in paths into the bundle, and it gives the machine's programs
    // that a bundled one starts the loader's variables back, which the
    // bundled loader renamed (loader_environment.hpp). Returns whether it
    // was added.
    bool add_redirect_library()
    {
        if (!carries_glibc())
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
        std::string why = "gives the machine's programs that bundled ones start LD_PRELOAD, LD_AUDIT and "
                          "LD_LIBRARY_PATH back";
        if (!s_.redirected.empty())
            why = "path redirection: leads the " + std::to_string(s_.redirected.size()) +
                  (s_.redirected.size() == 1 ? " carried compiled-in path" : " carried compiled-in paths") +
                  " into the bundle, and " + std::to_string(s_.sealed.size()) +
                  " that the root lacks where nothing is; " + why;
        add_file(s_.redirect_library, library, library.parent_path(), why);
        s_.items.at(s_.redirect_library).compiled.clear();
        return true;
    }

    bool inside_carried_tree(const std::string& inside) const
    {
        for (fs::path up = fs::path(inside).parent_path(); !up.empty(); up = up.parent_path())
            if (carried_plugin_paths_.count(up.generic_string()) != 0)
                return true;
        return false;
    }

    // A tree of plugins or data, at dest: like add_tree, but a link that
    // leads out of the tree, which would name the machine's file in the
    // bundle, is carried as the file it leads to, and one that leads
    // nowhere is left out, as are links to directories outside.
    std::size_t add_data_tree(const fs::path& source, const std::string& dest)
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

    // glibc's gconv modules, which iconv_open loads by itself: those of the
    // machine's libc, in the tree.
    void add_gconv(const std::string& needer)
    {
        if (s_.gconv)
            return;
        if (s_.no_gconv) {
            if (!gconv_noted_)
                s_.notes.push_back("gconv modules left out (--no-gconv): " + in_quotes(needer) +
                                   " imports iconv_open, which then knows only glibc's built-in conversions");
            gconv_noted_ = true;
            return;
        }
        s_.gconv = true;
        const fs::path named = root_.host(s_.machine->gconv_dir);
        const std::optional<fs::path> dir = root_.real(named);
        std::error_code error;
        if (!dir || !fs::is_directory(*dir, error))
            throw Error("glibc's gconv modules, which " + in_quotes(needer) + " may load through iconv_open, are not in " +
                        shown(named));
        const std::string prefix = BUNDLE_GCONV_DIR;
        const std::size_t files = add_tree(*dir, prefix);
        s_.plan.push_back({prefix + "/", *dir,
                           "gconv modules (" + std::to_string(files) + " files): " + needer + " imports iconv_open"});
    }

    void summarize_glibc()
    {
        for (const auto& [name, item] : s_.items)
            if (item.facts)
                s_.glibc.add_versions_needed(*item.facts);
        if (auto libc = s_.items.find(BundleGlibc::libc_name()); libc != s_.items.end())
            s_.glibc.read_libc(read_file(libc->second.source));
    }

    Bundle::State& s_;
    bool own_root_;
    SearchRoot root_;
    std::optional<LibrarySearch> search_;
    std::deque<std::string> queue_;
    std::map<fs::path, std::string> by_real_path_;
    fs::path glibc_dir_;
    bool unwinder_added_ = false;
    bool gconv_noted_ = false;
    std::set<std::string> carried_plugin_paths_;  // bundle names of the trees and files the recipes carry
    std::set<std::string> considered_;            // compiled-in paths looked at
    std::size_t sealed_bytes_ = 0;
    bool sealed_noted_ = false;
    struct PendingShell {
        std::string path;
        fs::path real;
        std::string why;
    };
    std::vector<PendingShell> pending_shells_;  // shells named whole by programs of the bundle
    std::vector<std::pair<std::string, std::string>> requested_;  // programs the request names: as given, real
    bool non_glibc_noted_ = false;
};

} // namespace

void collect_closure(const BundleRequest& request, Bundle::State& state)
{
    state.no_gconv = request.leave_out_gconv;
    state.excludes = request.excludes;
    ClosureCollector collector(state, request.root);
    if (!request.program.empty())
        collector.add_program(request.program);
    else
        collector.add_app_dir(request.app_dir, request.main_path, request.entry_excludes);
    for (const std::string& add : request.adds)
        collector.add(add, false);
    for (const std::string& add : request.adds_as_is)
        collector.add(add, true);
    collector.close_over();
}

} // namespace zirven
