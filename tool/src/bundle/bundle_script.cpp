#include "bundle_state.hpp"

#include "zirven/format.h"
#include "zirven/system/file_start.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {

namespace {

namespace fs = std::filesystem;

// The kernel reads at most this much of a "#!" line.
constexpr std::size_t SHEBANG_MAX = 256;

} // namespace

std::optional<Shebang> read_shebang(const fs::path& path)
{
    struct stat status {};
    const Fd fd = open_regular_file(path, in_quotes(path.native()), status);
    std::array<char, SHEBANG_MAX> head{};
    const ssize_t got = read_some_at(fd.get(), std::as_writable_bytes(std::span(head)), 0);
    if (got < 0 || !is_script(std::as_bytes(std::span(head.data(), static_cast<std::size_t>(got)))))
        return std::nullopt;
    std::string_view line(head.data() + 2, static_cast<std::size_t>(got) - 2);
    line = line.substr(0, line.find('\n'));
    const auto blank = [](std::string_view text) { return text.find_first_not_of(" \t"); };
    line.remove_prefix(std::min(blank(line), line.size()));
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    Shebang shebang{std::string(line.substr(0, end)), {}};
    std::string_view rest = line.substr(end);
    rest.remove_prefix(std::min(blank(rest), rest.size()));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.remove_suffix(1);
    shebang.argument = rest;
    return shebang;
}

bool Shebang::through_env() const
{
    return fs::path(interpreter).filename() == "env" && !argument.empty();
}

std::string Shebang::program_name() const
{
    if (through_env())
        return argument.substr(0, argument.find_first_of(" \t"));
    return fs::path(interpreter).filename().string();
}

namespace {

// The executable ELF object that the entry name is, or that it leads to
// through relative links among the entries (python3 -> python3.11): the
// program that a launcher starts must be a file of the bundle.
std::optional<std::string> program_behind(const Bundle::State& state, std::string name)
{
    for (int hops = 0; hops < 8; ++hops) {
        const auto item = state.items.find(name);
        if (item == state.items.end())
            return std::nullopt;
        if (item->second.kind != AppEntry::Kind::symlink)
            return item->second.facts && item->second.facts->is_executable() ? std::optional(name) : std::nullopt;
        const fs::path target = item->second.link_target;
        if (target.is_absolute())
            return std::nullopt;
        name = (fs::path(name).parent_path() / target).lexically_normal().generic_string();
    }
    return std::nullopt;
}

// The bundle's program of that file name (an executable ELF object, or a
// link to one); the shortest name when there are several.
std::optional<std::string> carried_program(const Bundle::State& state, const std::string& file_name)
{
    std::optional<std::string> found;
    for (const auto& [name, item] : state.items) {
        if (fs::path(name).filename() != file_name || (found && name.size() >= found->size()))
            continue;
        if (std::optional<std::string> program = program_behind(state, name))
            found = *program;
    }
    return found;
}

} // namespace

void run_script_with_bundled_interpreter(Bundle::State& state)
{
    const BundleItem& main = state.items.at(state.main_name);
    if (main.kind != AppEntry::Kind::file || main.facts)
        return;
    const std::optional<Shebang> shebang = read_shebang(main.source);
    if (!shebang)
        return;
    const std::string wanted = shebang->program_name();
    const std::optional<std::string> interpreter = carried_program(state, wanted);
    if (!interpreter) {
        state.notes.push_back(in_quotes(state.main_name) + " starts with '#!" + shebang->interpreter +
                              "' and the bundle carries no " + in_quotes(wanted) +
                              ": the machine's runs it; put one in the application directory to carry it");
        return;
    }
    // The kernel would run "interpreter [argument] script arguments...": the
    // bundled interpreter becomes the program, the rest its start command.
    if (!shebang->through_env() && !shebang->argument.empty())
        state.start_arguments.push_back(shebang->argument);
    state.start_arguments.push_back(std::string(START_DIRECTORY_TOKEN) + "/" + state.main_name);
    state.notes.push_back(in_quotes(state.main_name) + " is run by the bundled " + in_quotes(*interpreter));
    state.main_name = *interpreter;
}

} // namespace zirven
