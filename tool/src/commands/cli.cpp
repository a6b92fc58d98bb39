#include "zirven/commands/cli.hpp"

#include "zirven/commands/clean_command.hpp"
#include "zirven/system/error.hpp"
#include "zirven/commands/extract_command.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/commands/help_format.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/commands/inspect_commands.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/commands/pack_command.hpp"
#include "zirven/elf/packed_file.hpp"
#include "zirven/pack/template_launcher.hpp"
#include "zirven/commands/version.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zirven {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

void report(const std::string& message)
{
    std::cerr << "zirven: error: " << message << '\n';
}

// Prints what clean removes, one line each, and its failures as errors.
class CleanPrinter final : public CleanListener {
public:
    explicit CleanPrinter(bool dry_run) : dry_run_(dry_run) {}
    void removed(const std::filesystem::path& directory) override
    {
        std::cout << (dry_run_ ? "would remove " : "removed ") << printable(directory.native()) << '\n';
    }
    void failed(const std::string& message) override
    {
        std::cout.flush();
        report(message);
    }

private:
    bool dry_run_;
};

int clean_command(const CleanOptions& options)
{
    CleanPrinter printer(options.dry_run);
    const CleanSummary summary = clean(options, printer);
    std::cout << summary.removed << (options.dry_run ? " to remove, " : " removed, ") << summary.in_use
              << " in use and kept";
    if (options.unused_days)
        std::cout << ", " << summary.recent << " used within " << *options.unused_days << " days and kept";
    if (summary.failed > 0)
        std::cout << ", " << summary.failed << " could not be removed";
    std::cout << '\n';
    return summary.failed > 0 ? EXIT_FAILED : 0;
}

// What the subcommands' options are parsed into.
struct CommandLine {
    PackArguments pack;
    PackArguments blob;
    std::string link_blob;
    std::string link_output;
    TemplateChoice link_templates;
    ExtractChoice link_extract;
    std::string list_file;
    std::string verify_file;
    std::string extract_file;
    std::string extract_dir;
    CleanOptions clean;
    std::string clean_dir;
    unsigned unused_days = 0;
    // -q of the commands that have no quiet setting of their own: their
    // standard output goes nowhere, errors still show.
    bool quiet = false;
};

// Takes the bytes written to it and keeps nothing: a quiet command's output.
class Discard final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

void add_quiet_flag(CLI::App* command, bool& quiet)
{
    command->add_flag("-q,--quiet", quiet, "Print nothing on standard output; errors still show");
}

// A subcommand and what running it does: its exit status.
struct Command {
    CLI::App* parser;
    std::function<int()> run;
};

// A command that succeeds unless it throws.
std::function<int()> status_zero(std::function<void()> run)
{
    return [run = std::move(run)] {
        run();
        return 0;
    };
}

// The subcommands, in the order that --help lists them.
std::vector<Command> add_commands(CLI::App& app, CommandLine& line)
{
    std::vector<Command> commands;

    CLI::App* pack_parser =
        app.add_subcommand("pack", "Pack APPDIR into a launcher that unpacks it and runs the --main file; "
                                   "arguments after '--' are given to it before the caller's, {BUNDLE} in them "
                                   "standing for the directory it runs from");
    add_pack_options(pack_parser, line.pack, "Launcher to write (required, but with --dry-run)", PackForms::app_dir_or_program);
    add_extract_options(pack_parser, line.pack.extract, ExtractForms::plain_or_bundle);
    add_template_options(pack_parser, line.pack.templates,
                         "Machine the output starts on, for a --main that is no ELF program (default: the machine zirven runs on); "
                         "an ELF main's own machine chooses the launcher, and --arch may only repeat it");
    pack_parser->footer("Examples:\n"
                        "  zirven pack build/app --main bin/server -o server\n"
                        "  zirven pack --program jq -o jq\n"
                        "  zirven pack --program jq -o jq-fresh --per-run\n"
                        "  zirven pack --program node --add app:app -o web -- '{BUNDLE}/app/index.js'");
    commands.push_back({pack_parser, status_zero([&line] { pack_command(line.pack, PackInto::launcher); })});

    CLI::App* blob_parser =
        app.add_subcommand("blob", "Write the blob of APPDIR alone, for 'zirven link' or a build step");
    add_pack_options(blob_parser, line.blob, "Blob file to write", PackForms::app_dir);
    blob_parser->footer("Examples:\n"
                        "  zirven blob build/app --main bin/server -o server.blob\n"
                        "  zirven blob build/app --main bin/server -o server.blob --level 3 -q");
    commands.push_back({blob_parser, status_zero([&line] { pack_command(line.blob, PackInto::blob_file); })});

    CLI::App* link_parser =
        app.add_subcommand("link", "Make a launcher carrying a ready-made BLOB, as it is, unchecked");
    link_parser->add_option("BLOB", line.link_blob, "Blob file to embed")->required();
    link_parser->add_option("-o,--output", line.link_output, "Launcher to write")->required()->type_name("FILE");
    add_quiet_flag(link_parser, line.quiet);
    add_extract_options(link_parser, line.link_extract, ExtractForms::plain);
    add_template_options(link_parser, line.link_templates,
                         "Machine the output starts on (default: the machine zirven runs on, or the --launcher-template's own)");
    link_parser->footer("Examples:\n"
                        "  zirven verify server.blob && zirven link server.blob -o server\n"
                        "  zirven link server.blob -o server-arm --arch aarch64 --cache");
    commands.push_back({link_parser, status_zero([&line] {
                            warn_about(line.link_extract);
                            link(line.link_blob, line.link_output, line.link_templates, line.link_extract);
                        })});

    CLI::App* list_parser =
        app.add_subcommand("list", "List the entries of a blob or a packed launcher, with a summary");
    list_parser->add_option("FILE", line.list_file, "Blob or packed launcher")->required();
    add_quiet_flag(list_parser, line.quiet);
    list_parser->footer("Examples:\n"
                        "  zirven list server\n"
                        "  zirven list server.blob");
    commands.push_back({list_parser, status_zero([&line] { list_command(line.list_file); })});

    CLI::App* verify_parser = app.add_subcommand(
        "verify", "Decode a blob or a packed launcher whole and check it; exit status 1 names the first problem");
    verify_parser->add_option("FILE", line.verify_file, "Blob or packed launcher")->required();
    add_quiet_flag(verify_parser, line.quiet);
    verify_parser->footer("Examples:\n"
                          "  zirven verify server\n"
                          "  zirven verify -q download.blob || echo damaged");
    commands.push_back({verify_parser, status_zero([&line] { verify_command(line.verify_file); })});

    CLI::App* extract_parser = app.add_subcommand(
        "extract", "Write the entries of a blob or a packed launcher into DIR as the launcher would, running nothing");
    extract_parser->add_option("FILE", line.extract_file, "Blob or packed launcher")->required();
    extract_parser->add_option("DIR", line.extract_dir, "Directory to write into; made when missing")->required();
    add_quiet_flag(extract_parser, line.quiet);
    extract_parser->footer("Examples:\n"
                           "  zirven extract server ~/server-files\n"
                           "  zirven extract server.blob unpacked");
    commands.push_back({extract_parser, status_zero([&line] {
                            const LoadedFile loaded = load_file(line.extract_file);
                            // As verify does: the launcher would run none of it.
                            if (loaded.settings && loaded.settings->fault != SETTINGS_SOUND)
                                throw BlobProblem(printable(line.extract_file) +
                                                  ": the launcher's settings are damaged: " +
                                                  settings_fault_text(loaded.settings->fault));
                            extract_blob(loaded.blob, line.extract_dir,
                                         loaded.settings ? loaded.settings->filled_entries
                                                         : std::vector<std::string>{});
                        })});

    CLI::App* clean_parser = app.add_subcommand(
        "clean", "Remove extraction directories left behind by launchers that were killed, or cached copies");
    clean_parser->add_option("DIR", line.clean_dir,
                             "Directory to look in (default: $TMPDIR or /tmp; with --cache the zirven cache "
                             "directory, $XDG_CACHE_HOME/zirven or ~/.cache/zirven)");
    CLI::Option* cache = clean_parser->add_flag(
        "--cache", line.clean.cache,
        "Remove cached copies (and staging directories of dead launchers) instead of per-run directories");
    clean_parser
        ->add_option("--unused-days", line.unused_days,
                     "With --cache: only copies neither modified nor accessed for N days")
        ->check(CLI::Range(0u, 36500u).description(""))
        ->type_name("N")
        ->needs(cache);
    clean_parser->add_flag("-n,--dry-run", line.clean.dry_run, "Show what would be removed; remove nothing");
    add_quiet_flag(clean_parser, line.quiet);
    clean_parser->footer(wrap("Never removes a directory in use: one whose launcher is alive, or below which a "
                              "process of this user has its program, working directory, a mapped file or an open "
                              "file.",
                              help_width(), 0) +
                         "\n\nExamples:\n"
                         "  zirven clean\n"
                         "  zirven clean --cache --unused-days 30 -n");
    commands.push_back({clean_parser, [&line, clean_parser] {
                            line.clean.directory = line.clean_dir;
                            if (clean_parser->count("--unused-days") > 0)
                                line.clean.unused_days = line.unused_days;
                            return clean_command(line.clean);
                        }});

    return commands;
}

// "pack ... -- ARG...": what follows the first "--" is the start command's
// fixed arguments, taken off before the options are parsed, since the
// parser would take them for APPDIR.
std::vector<std::string> take_start_arguments(int& argc, char** argv)
{
    if (argc < 2 || std::string_view(argv[1]) != "pack")
        return {};
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--")
            continue;
        std::vector<std::string> arguments(argv + i + 1, argv + argc);
        argc = i;
        return arguments;
    }
    return {};
}

// The number of single-character edits from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown command 'X'", with the closest command when one is close enough.
std::string unknown_command(const CLI::App& app, std::string_view name)
{
    std::string closest;
    std::size_t best = 3; // more edits than this suggest nothing
    for (const CLI::App* command : app.get_subcommands({}))
        if (std::size_t distance = edit_distance(name, command->get_name()); distance < best) {
            best = distance;
            closest = command->get_name();
        }
    return "unknown command " + in_quotes(name) + (closest.empty() ? "" : "; did you mean '" + closest + "'?") +
           " (see zirven --help)";
}

// Where a usage error points: the parsed command's own help, or the tool's.
std::string help_pointer(const std::vector<Command>& commands)
{
    for (const Command& command : commands)
        if (command.parser->parsed())
            return " (see zirven " + command.parser->get_name() + " --help)";
    return " (see zirven --help)";
}

// "zirven X.Y.Z (machine)", then the parts it packs with, as packing would
// find them: the running executable, each machine's template launcher and
// patchelf.
std::string version_text()
{
    std::string text = "zirven " + std::string(zirven_version()) + " (" + std::string(machine_name(this_machine())) + ")";
    const std::optional<std::filesystem::path> self = own_executable();
    text += "\ntool: " + (self ? printable(self->native()) : std::string("unknown (no /proc)"));
    for (Machine machine : {Machine::x86_64, Machine::aarch64}) {
        text += "\ntemplate for " + std::string(machine_name(machine)) + ": ";
        try {
            text += printable(find_template_launcher(configured_template_candidates(machine)).native());
        } catch (const Error&) {
            text += "none installed";
        }
    }
    const std::optional<std::filesystem::path> patchelf = find_patchelf();
    text += "\npatchelf: " + (patchelf ? printable(patchelf->native())
                                        : std::string("none found (bundling needs it: Debian package patchelf)"));
    return text;
}

// A command's output that could not be written (a full disk, a closed pipe)
// is a failure, not a success with nothing to show.
bool output_written()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good())
        return true;
    report(std::string("cannot write the output: ") + std::strerror(errno != 0 ? errno : EIO));
    return false;
}

} // namespace

int run_cli(int argc, char** argv)
{
    CLI::App app{"zirven: makes self-extracting launchers for Linux on x86-64 and aarch64", "zirven"};
    app.formatter(std::make_shared<HelpFormatter>(help_width()));
    app.set_version_flag("-V,--version", version_text);
    app.require_subcommand(1);
    app.footer("'zirven help COMMAND' or 'zirven COMMAND --help' describes a command.");
    CommandLine line;
    std::vector<Command> commands = add_commands(app, line);
    line.pack.options.start_arguments = take_start_arguments(argc, argv);

    CLI::App* help_parser = app.add_subcommand("help", "Describe the tool, or COMMAND");
    std::string help_topic;
    help_parser->add_option("COMMAND", help_topic, "Command to describe");
    commands.push_back({help_parser, [&app, &help_topic] {
                            if (help_topic.empty()) {
                                std::cout << app.help();
                                return 0;
                            }
                            for (const CLI::App* command : app.get_subcommands({}))
                                if (command->get_name() == help_topic) {
                                    std::cout << command->help();
                                    return 0;
                                }
                            report(unknown_command(app, help_topic));
                            return EXIT_USAGE;
                        }});

    // Hidden: what the build installs as the bash completion.
    CLI::App* completion_parser = app.add_subcommand("completion", "Print the bash completion script")->group("");
    std::string shell = "bash";
    completion_parser->add_option("SHELL", shell, "Only bash")->check(CLI::IsMember({"bash"}).description("").name(""));
    commands.push_back({completion_parser, [&app] {
                            std::cout << bash_completion(app);
                            return 0;
                        }});

    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const CLI::App* command : app.get_subcommands({}))
            known = known || command->get_name() == argv[1];
        if (!known) {
            report(unknown_command(app, argv[1]));
            return EXIT_USAGE;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        report(std::string(e.what()) + help_pointer(commands));
        return EXIT_USAGE;
    }

    for (const Command& command : commands)
        if (command.parser->parsed() && command.parser->get_option_no_throw("--template") != nullptr &&
            command.parser->count("--template") > 0)
            std::cerr << "zirven: note: --template is now --launcher-template; the old name goes in the next release\n";
    // std::cout is the process's: it gets its own buffer back on every way out.
    struct RestoreOutput {
        std::streambuf* kept;
        ~RestoreOutput() { std::cout.rdbuf(kept); }
    } restore{std::cout.rdbuf()};
    Discard discard;
    if (line.quiet)
        std::cout.rdbuf(&discard);

    int status = 0;
    try {
        // Exactly one was parsed: require_subcommand(1).
        for (const Command& command : commands)
            if (command.parser->parsed())
                status = command.run();
    } catch (const UsageError& e) {
        std::cout.flush();
        report(e.what() + help_pointer(commands));
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cout.flush();
        report(e.what());
        return EXIT_FAILED;
    }
    return output_written() ? status : EXIT_FAILED;
}

} // namespace zirven
