// The rewriting of a bundle's ELF objects: copies in a staging directory,
// rewritten by patchelf (DT_RPATH, the interpreter's room) and in place at
// the same length by zirven (the interpreter slot, the loader's and libc's
// path names, the loader's variable names).
#include "bundle_state.hpp"

#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/settings_rules.h"
#include "zirven/system/formatting.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/bundle/library_search.hpp"
#include "zirven/bundle/loader_environment.hpp"
#include "zirven/bundle/object_strings.hpp"
#include "zirven/system/posix_io.hpp"
#include "zirven/system/spawn.hpp"

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// A private directory that goes with its owner, and with the process
// should a signal end it.
std::unique_ptr<PendingDirectory> make_staging_directory()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::make_unique<PendingDirectory>(std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                                              "/zirven-bundle-XXXXXX");
}

std::string shown(const fs::path& path)
{
    return in_quotes(path.native());
}

void copy_into_staging(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
        throw Error("cannot copy " + shown(from) + " to " + shown(to) + ": " + error.message());
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, error);
}

// Writes bytes over the staged copy at file from offset on, in place.
void overwrite_at(const fs::path& file, std::span<const std::byte> bytes, std::uint64_t offset)
{
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        throw_system_error("cannot write " + shown(file), errno);
    OutputFile out(file, std::move(fd));
    out.write_at(bytes, offset);
    out.close();
}

std::vector<std::byte> read_file(const fs::path& path)
{
    return read_whole_file(path, "", FileKinds::regular_only);
}

// musl's loader is sealed alike: the file that lists its search path and
// the search path it takes without one.
void seal_musl_paths(std::vector<std::byte>& bytes, const fs::path& file, const MachineProfile& machine)
{
    // Formatted with the loader's own prefix in front ("%.*s").
    const std::string path_file = "/etc/ld-musl-" + std::string(machine.platform) + ".path";
    const std::string sys_path = "/lib:/usr/local/lib:/usr/lib";
    if (replace_whole_strings(bytes, "%.*s" + path_file, "%.*s" + sealed_path(path_file)) != 1 ||
        seal_whole_strings(bytes, sys_path) != 1)
        throw Error("musl's loader " + shown(file) + " does not name " + path_file + " and " + sys_path +
                    " as zirven knows it to; it cannot be kept from the machine's libraries");
}

// The bundled loader, kept from the machine's libraries: its cache file, its
// preload file and its default directories are sealed (sealed_path: in
// place, at the same length, to paths that exist nowhere), and instructions in front of its
// entry point rename LD_LIBRARY_PATH, LD_PRELOAD and LD_AUDIT in its
// environment (loader_environment.hpp), so that they stay in the
// environment for the machine's programs that a bundled one starts. A
// library that the bundle lacks (a plugin opened by a computed name) is then
// not found, rather than taken from the machine. A loader without the
// cache's name, or without room for those instructions, is refused: its
// bundled programs would map the machine's objects.
void seal_loader(const fs::path& file, const fs::path& source, const MachineProfile& machine, CLibrary c_library)
{
    std::vector<std::byte> bytes = read_file(file);
    if (c_library == CLibrary::musl) {
        seal_musl_paths(bytes, file, machine);
    } else {
        if (seal_whole_strings(bytes, "/etc/ld.so.cache") == 0)
            throw Error("the loader " + shown(file) +
                        " does not name /etc/ld.so.cache; it cannot be kept from the machine's libraries");
        seal_whole_strings(bytes, "/etc/ld.so.preload");
        for (const std::string_view dir : machine.default_dirs)
            seal_whole_strings(bytes, std::string(dir) + "/");
    }
    if (std::optional<std::string> why = seal_loader_environment(bytes, machine.machine, shown(source)))
        throw Error("the loader " + shown(source) + " cannot be kept from LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH: " +
                    *why + "; its bundled programs would load the machine's objects");
    overwrite_at(file, bytes, 0);
}

// The bundled libc, kept from the machine's gconv modules, which must match
// the libc that loads them exactly (they use its private symbols): the
// compiled-in module directory and its cache are renamed to paths that exist
// nowhere, and the variable that names their directory too (to
// BUNDLE_GCONV_VARIABLE), whether or not the bundle carries modules: a
// program that reaches iconv_open by dlsym, or a locale's character set,
// loads modules without importing it, and a GCONV_PATH meant for the
// machine must never reach this libc, nor its value a machine program that
// the bundled one starts. It is the one variable by which glibc's libc
// maps code; the loader's own (LD_LIBRARY_PATH, LD_PRELOAD, LD_AUDIT) are
// sealed in the loader.
static_assert(std::string_view(BUNDLE_GCONV_VARIABLE).size() == std::string_view("GCONV_PATH").size(),
              "the variable is renamed in place");

void seal_libc(const fs::path& file, const MachineProfile& machine)
{
    std::vector<std::byte> bytes = read_file(file);
    const std::string modules(machine.gconv_dir);
    for (const std::string& path : {modules, modules + "/gconv-modules.cache"})
        seal_whole_strings(bytes, path);
    if (replace_whole_strings(bytes, "GCONV_PATH", BUNDLE_GCONV_VARIABLE) != 1)
        throw Error("the C library " + shown(file) +
                    " does not hold GCONV_PATH exactly once; its gconv modules cannot be made private to the bundle");
    overwrite_at(file, bytes, 0);
}

// Writes the interpreter slot: the loader's bundle name padded with NULs to
// the end of the PT_INTERP segment that patchelf made LOADER_SLOT_SIZE long.
void write_loader_slot(const fs::path& file, const std::string& loader)
{
    std::vector<std::byte> bytes = read_file(file);
    std::optional<DynamicFacts> facts = read_dynamic_facts(bytes, shown(file));
    if (!facts || !facts->interpreter || facts->interpreter_size != LOADER_SLOT_SIZE)
        throw Error("patchelf did not give " + shown(file) + " an interpreter segment of " +
                    std::to_string(LOADER_SLOT_SIZE) + " bytes");
    // The bundled loader's instructions go on to the program from its ELF
    // header; an executable that they cannot find it in would not start.
    if (const std::optional<std::string> why = bundled_entry_unfindable(bytes, shown(file)))
        throw Error(shown(file) + " cannot be started by its bundled loader: " + *why);
    std::vector<std::byte> slot(LOADER_SLOT_SIZE);
    std::memcpy(slot.data(), loader.data(), loader.size());
    overwrite_at(file, slot, facts->interpreter_offset);
}

// Whether needed is the runtime of AddressSanitizer or of another
// sanitizer that must be the first object of the program.
bool sanitizer_runtime(const std::string& needed)
{
    for (const std::string_view runtime : {"libasan.so", "libtsan.so", "libhwasan.so", "liblsan.so", "libmsan.so"})
        if (needed.rfind(runtime, 0) == 0)
            return true;
    return false;
}

// The DT_RPATH entry that leads from the object at name to the bundle's
// library directory; every rewritten object's DT_RPATH ends with it.
std::string library_entry(const std::string& name)
{
    const fs::path here = fs::path(name).parent_path();
    const fs::path relative = fs::path(BUNDLE_LIBRARY_DIR).lexically_relative(here.empty() ? fs::path(".") : here);
    return relative == "." ? "$ORIGIN" : "$ORIGIN/" + relative.generic_string();
}

// The object's copy at file with every recipe it matches applied; a
// variable it does not hold whole gets a line in notes.
void point_plugins_at_bundle(const fs::path& file, const std::string& name, const std::vector<PluginMatch>& plugins,
                             std::vector<std::string>& notes)
{
    std::vector<std::byte> bytes = read_file(file);
    for (const PluginMatch& match : plugins)
        for (const std::string& variable : apply_plugin_recipe(bytes, match))
            notes.push_back(variable + " still reaches " + in_quotes(name) +
                            ", which does not hold the name as a whole string (" + std::string(match.recipe->name) +
                            ")");
    overwrite_at(file, bytes, 0);
}

// The carried files that name carried paths, copied into the staging
// directory with "{BUNDLE}" before each such name and their recipe's
// rewrites made; those that then hold the token are for the launcher to
// fill as it unpacks them. A file that nothing changes stays as it is.
void fill_carried_files(Bundle::State& s)
{
    std::set<std::string> done;
    for (const FilledCandidate& candidate : s.fill_candidates) {
        if (!done.insert(candidate.name).second)
            continue;
        BundleItem& item = s.items.at(candidate.name);
        const std::vector<std::byte> bytes = read_file(item.source);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text.find(START_DIRECTORY_TOKEN) != std::string_view::npos)
            throw Error(shown(item.source) + " already holds " + START_DIRECTORY_TOKEN +
                        ", which the launcher would replace in it");
        std::size_t count = 0;
        const std::string filled = fill_bundle_paths(text, candidate.paths, &count, candidate.recipe->rewrites);
        if (count == 0)
            continue;
        const bool to_fill = filled.find(START_DIRECTORY_TOKEN) != std::string::npos;
        if (to_fill && filled.size() > FILLED_FILE_MAX)
            throw Error(shown(item.source) + " names the bundle's paths but is longer than " +
                        std::to_string(FILLED_FILE_MAX) + " bytes, which the launcher fills at most");
        const fs::path staged = s.staging->path() / candidate.name;
        copy_into_staging(item.source, staged);
        std::filesystem::resize_file(staged, 0);
        overwrite_at(staged, std::as_bytes(std::span(filled.data(), filled.size())), 0);
        item.source = staged;
        if (to_fill)
            s.filled_entries.push_back(std::string{candidate.recipe->fill_format, FILL_FORMAT_END} + candidate.name);
    }
}

// The table of the carried compiled-in paths, beside the redirection
// library (format.h), in the order carried.
void write_redirect_table(Bundle::State& s)
{
    std::string table;
    for (const std::string& path : s.redirected)
        table += path + "\n";
    for (const std::string& path : s.fallbacks)
        table += REDIRECT_FALLBACK_MARK + path + "\n";
    for (const std::string& path : s.sealed)
        if (std::none_of(s.redirected.begin(), s.redirected.end(),
                         [&](const std::string& carried) { return at_or_below(path, carried) || at_or_below(carried, path); }))
            table += path + "\n";
    if (table.size() > REDIRECT_TABLE_MAX)
        throw Error("the bundle carries more compiled-in paths than its redirection table holds (" +
                    std::to_string(table.size()) + " bytes, at most " + std::to_string(REDIRECT_TABLE_MAX) + ")");
    const fs::path staged = s.staging->path() / REDIRECT_TABLE_ENTRY;
    fs::create_directories(staged.parent_path());
    Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid())
        throw_system_error("cannot write " + shown(staged), errno);
    OutputFile out(staged, std::move(fd));
    out.write_at(std::as_bytes(std::span(table.data(), table.size())), 0);
    out.close();
    if (s.items.count(REDIRECT_TABLE_ENTRY) != 0)
        throw Error("two files would land at " + in_quotes(REDIRECT_TABLE_ENTRY) + " in the bundle");
    BundleItem item;
    item.source = staged;
    s.items.emplace(REDIRECT_TABLE_ENTRY, std::move(item));
}

} // namespace

std::vector<std::string> bundle_rewrites(const std::string& name, std::span<const std::byte> bytes)
{
    std::optional<DynamicFacts> facts;
    try {
        facts = read_dynamic_facts(bytes, in_quotes(name));
    } catch (const Error&) {
        return {};  // a damaged object was not made by the rewriting
    }
    if (!facts)
        return {};
    std::vector<std::string> changes;
    if (facts->interpreter && facts->interpreter_size == LOADER_SLOT_SIZE)
        changes.emplace_back("interpreter");
    if (facts->rpath) {
        const std::vector<std::string> entries = split_path_list(*facts->rpath);
        if (!entries.empty() && entries.back() == library_entry(name))
            changes.emplace_back("rpath");
    }
    if (holds_sealed_path(bytes))
        changes.emplace_back("sealed");
    return changes;
}

std::string bundle_rpath(const std::string& name, const DynamicFacts& facts, const MachineProfile& machine)
{
    const fs::path here = fs::path(name).parent_path();
    std::vector<std::string> entries;
    for (const std::optional<std::string>& list : {facts.rpath, facts.runpath}) {
        if (!list)
            continue;
        for (const std::string& entry : split_path_list(*list)) {
            if (entry.rfind("$ORIGIN", 0) != 0 && entry.rfind("${ORIGIN}", 0) != 0)
                continue;
            fs::path inside = (here / expand_tokens(entry, ".", machine)).lexically_normal();
            if (!inside.empty() && *inside.begin() == "..")
                continue;
            entries.push_back(entry);
        }
    }
    entries.push_back(library_entry(name));
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::find(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i), entries[i]) !=
            entries.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += entries[i];
    }
    return joined;
}

void rewrite_objects(Bundle::State& s)
{
    const std::string& loader = s.loader_name;
    s.staging = make_staging_directory();
    const std::string placeholder(LOADER_SLOT_SIZE - 1, 'X');
    const std::string patchelf = patchelf_command();
    for (auto& [name, item] : s.items) {
        if (!item.facts || loader.empty())
            continue;
        const fs::path staged = s.staging->path() / name;
        copy_into_staging(item.source, staged);
        if (item.loader) {
            seal_loader(staged, item.source, *s.machine, s.c_library);
            item.source = staged;
            continue;
        }
        const bool executable = item.facts->is_executable();
        std::vector<std::string> command{patchelf, "--force-rpath", "--set-rpath",
                                         bundle_rpath(name, *item.facts, *s.machine)};
        if (executable) {
            command.push_back("--set-interpreter");
            command.push_back(placeholder);
        }
        command.push_back(staged.native());
        // First among its needs, so that its path functions come before the
        // C library's for the program and everything it loads. A run of its
        // own: patchelf 0.14 given --add-needed with --set-rpath points the
        // new DT_RPATH at the needed name.
        if (executable && !s.redirect_library.empty()) {
            run_tool({patchelf, "--add-needed", REDIRECT_LIBRARY_NAME, staged.native()},
                     "rewrite " + in_quotes(name) + " for the bundle");
            // A sanitizer's runtime refuses to start unless it comes first
            // of all: it goes back in front of the redirection library.
            const std::vector<std::string>& needed = item.facts->needed;
            if (!needed.empty() && sanitizer_runtime(needed.front()))
                for (const char* option : {"--remove-needed", "--add-needed"})
                    run_tool({patchelf, option, needed.front(), staged.native()},
                             "rewrite " + in_quotes(name) + " for the bundle");
        }
        run_tool(command, "rewrite " + in_quotes(name) + " for the bundle");
        if (name == s.redirect_library && s.redirect_without_libdl)
            run_tool({patchelf, "--remove-needed", Bundle::State::LIBDL_NAME, staged.native()},
                     "rewrite " + in_quotes(name) + " for the bundle");
        if (executable)
            write_loader_slot(staged, loader);
        if (name == BundleGlibc::libc_name())
            seal_libc(staged, *s.machine);
        if (!item.plugins.empty())
            point_plugins_at_bundle(staged, name, item.plugins, s.notes);
        item.source = staged;
        // From here on, an interpreter means a slot to fill.
        item.facts->interpreter = executable ? std::optional<std::string>(loader) : std::nullopt;
    }
    fill_carried_files(s);
    if (!s.redirect_library.empty())
        write_redirect_table(s);
}

} // namespace zirven
