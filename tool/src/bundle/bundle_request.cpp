// Reading a bundle's request: the program (a script brings the interpreter
// that its "#!" line names), or the application directory with its main,
// and what --add and --add-as-is name. What the request names starts the
// closure walk (bundle_closure.cpp).
#include "bundle_collect.hpp"

#include "zirven/archive/entry_name.hpp"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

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

} // namespace

ClosureCollector::ClosureCollector(Bundle::State& state, const fs::path& root)
    : s_(state), own_root_(root.empty()), root_(own_root_ ? fs::path("/") : root)
{
}

void ClosureCollector::add_program(const fs::path& program)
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
void ClosureCollector::add_interpreter_of(const fs::path& program, const fs::path& script)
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

void ClosureCollector::add_app_dir(const fs::path& app_dir, const std::string& main_path, const EntryExcludes& excludes)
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
void ClosureCollector::add(const std::string& argument, bool as_is)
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
    const std::size_t files = add_tree(source, dest, TreeLinks::kept, as_is);
    s_.plan.push_back({dest + "/", source, how + ": " + std::to_string(files) + " files and links"});
}

// The absolute path that the root's machine sees for host, a path of
// this machine inside the root; nothing for one outside it.
std::optional<fs::path> ClosureCollector::path_in_root(const fs::path& host) const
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
void ClosureCollector::remember_requested(const fs::path& given, const fs::path& real)
{
    const std::optional<fs::path> named = path_in_root(given.is_absolute() ? given : fs::absolute(given));
    const std::optional<fs::path> resolved = path_in_root(real);
    if (named && resolved)
        requested_.emplace_back(normal_path(named->string()), normal_path(resolved->string()));
}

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
