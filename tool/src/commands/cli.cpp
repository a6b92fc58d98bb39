/*
 * Runs the zirven command line: it builds the parser and its subcommands, checks the words given,
 * parses them, runs the command chosen and turns the outcome into an exit status. Parsed values
 * land in one CommandLine, which the lambdas stored in each Command read by reference once parsing
 * is done. Before the parser sees the arguments, pack's start arguments are cut off and unknown
 * commands and options are answered with a suggestion. Commands signal failure by throwing or by
 * returning a status; run_cli prints exceptions on standard error and finally checks that standard
 * output could be written.
 */
#include "zirven/commands/cli.hpp"

#include "zirven/commands/clean_command.hpp"
#include "zirven/commands/completion.hpp"
#include "zirven/commands/manual.hpp"
#include "zirven/commands/option_values.hpp"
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

// Status 1 stands for work or output that failed; status 2 stands for a command line that was
// wrong, including a UsageError that a command throws while it runs.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Writes to std::cerr, so errors still show when a quiet command has std::cout pointed at a
// Discard.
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
        // Pushes out the lines printed so far, so that on a terminal showing both streams the
        // error appears after the removals that came before it.
        std::cout.flush();
        report(message);
    }

private:
    bool dry_run_;
};

// The listener prints single directories as clean reports them; the totals come from the returned
// summary, so the closing line is printed even when nothing was removed.
int clean_command(const CleanOptions& options)
{
    CleanPrinter printer(options.dry_run);
    const CleanSummary summary = clean(options, printer);
    std::cout << summary.removed << (options.dry_run ? " to remove, " : " removed, ") << summary.in_use
              << " in use and kept";
    // Tests whether the option was given, not its value: with --unused-days 0 this part of the
    // line is still printed.
    if (options.unused_days)
        std::cout << ", " << summary.recent << " used within " << *options.unused_days << " days and kept";
    if (summary.newest > 0)
        std::cout << ", " << summary.newest << " newest of their name kept";
    if (summary.failed > 0)
        std::cout << ", " << summary.failed << " could not be removed";
    std::cout << '\n';
    // A directory that could not be removed does not throw but is counted, so one failure gives
    // status 1 although other directories may have been removed.
    return summary.failed > 0 ? EXIT_FAILED : 0;
}

// What the subcommands' options are parsed into.
struct CommandLine {
    // The parser keeps references to these fields and fills them during parse, so the object must
    // stay in place and outlive both the parser's work and the command's run.
    PackArguments pack;
    PackArguments blob;
    std::string link_blob;
    std::string link_output;
    TemplateChoice link_templates;
    ExtractChoice link_extract;
    bool link_force = false;
    std::string list_file;
    bool list_json = false;
    std::string verify_file;
    bool verify_json = false;
    std::string extract_file;
    std::string extract_dir;
    CleanOptions clean;
    // Plain holders for the parser: the clean command copies this and unused_days into its
    // CleanOptions when it runs.
    std::string clean_dir;
    unsigned unused_days = 0;
    // -q of the commands that have no quiet setting of their own: their
    // standard output goes nowhere, errors still show.
    bool quiet = false;
};

// Takes the bytes written to it and keeps nothing: a quiet command's output.
class Discard final : public std::streambuf {
protected:
    // Must return something other than eof: eof would set the stream's error state, and
    // output_written would then report a quiet command as failed. not_eof also covers the case
    // where c itself is eof.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claims that the whole run of characters was written; a smaller count would put the stream
    // into its error state.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Shared by link, list, verify, extract and clean, which set the same CommandLine field; run_cli
// reads that field after parsing to silence std::cout.
void add_quiet_flag(CLI::App* command, bool& quiet)
{
    command->add_flag("-q,--quiet", quiet, "Print nothing on standard output; errors still show");
}

// A subcommand and what running it does: its exit status.
struct Command {
    // Not owned: the CLI::App that the subcommand was added to keeps it alive.
    CLI::App* parser;
    std::function<int()> run;
};

// A command that succeeds unless it throws.
std::function<int()> status_zero(std::function<void()> run)
{
    // Any return value of the wrapped call is dropped here, so a command wrapped this way can
    // report failure only by an exception, which run_cli turns into status 1 or 2.
    return [run = std::move(run)] {
        run();
        return 0;
    };
}

// The subcommands, in the order that --help lists them.
std::vector<Command> add_commands(CLI::App& app, CommandLine& line)
{
    // The lambdas below capture line by reference, and they run long after this function has
    // returned, so the caller must keep line alive as long as the commands.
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
    // Fills line.blob, not line.pack, so defaults and values of the two commands never mix. The
    // extract and template options are left to pack and link, the commands that write a launcher.
    add_pack_options(blob_parser, line.blob, "Blob file to write", PackForms::app_dir);
    blob_parser->footer("Examples:\n"
                        "  zirven blob build/app --main bin/server -o server.blob\n"
                        "  zirven blob build/app --main bin/server -o server.blob --level 3 -q");
    commands.push_back({blob_parser, status_zero([&line] { pack_command(line.blob, PackInto::blob_file); })});

    CLI::App* link_parser =
        app.add_subcommand("link", "Make a launcher carrying a ready-made BLOB, as it is, unchecked");
    link_parser->add_option("BLOB", line.link_blob, "Blob file to embed")->required();
    link_parser->add_option("-o,--output", line.link_output, "Launcher to write")->required()->type_name("FILE");
    link_parser->add_flag("-f,--force", line.link_force,
                          "Replace an existing output that is no packed file or blob of zirven's");
    add_quiet_flag(link_parser, line.quiet);
    add_extract_options(link_parser, line.link_extract, ExtractForms::plain);
    add_template_options(link_parser, line.link_templates,
                         "Machine the output starts on (default: the machine zirven runs on, or the --launcher-template's own)");
    link_parser->footer("Examples:\n"
                        "  zirven verify server.blob && zirven link server.blob -o server\n"
                        "  zirven link server.blob -o server-arm --arch aarch64 --cache");
    commands.push_back({link_parser, status_zero([&line] {
                            // The output is checked before link is called, so an exception from
                            // the check ends the command with nothing embedded yet.
                            warn_about(line.link_extract);
                            check_output(line.link_output, line.link_force);
                            link(line.link_blob, line.link_output, line.link_templates, line.link_extract);
                        })});

    CLI::App* list_parser =
        app.add_subcommand("list", "List the entries of a blob or a packed launcher, with a summary");
    list_parser->add_option("FILE", line.list_file, "Blob or packed launcher")->required();
    list_parser->add_flag("--json", line.list_json,
                          "Print one JSON document instead: entries, sizes, settings, carried trees, rewrites and "
                          "the glibc needed (schema in USAGE.md, versioned by its schema_version)");
    add_quiet_flag(list_parser, line.quiet);
    list_parser->footer("Examples:\n"
                        "  zirven list server\n"
                        "  zirven list server.blob\n"
                        "  zirven list --json server | jq -r '.entries[].name'");
    commands.push_back({list_parser, status_zero([&line] { list_command(line.list_file, line.list_json); })});

    CLI::App* verify_parser = app.add_subcommand(
        "verify", "Decode a blob or a packed launcher whole and check it; exit status 1 names the first problem");
    verify_parser->add_option("FILE", line.verify_file, "Blob or packed launcher")->required();
    verify_parser->add_flag("--json", line.verify_json,
                            "Print one JSON document saying whether it is sound and what is wrong (schema in "
                            "USAGE.md); the exit status stays the same");
    add_quiet_flag(verify_parser, line.quiet);
    verify_parser->footer("Examples:\n"
                          "  zirven verify server\n"
                          "  zirven verify -q download.blob || echo damaged");
    // A problem in the file has to arrive as an exception: status_zero makes anything else a
    // success.
    commands.push_back({verify_parser, status_zero([&line] { verify_command(line.verify_file, line.verify_json); })});

    CLI::App* extract_parser = app.add_subcommand(
        "extract", "Write the entries of a blob or a packed launcher into DIR as the launcher would, running nothing");
    extract_parser->add_option("FILE", line.extract_file, "Blob or packed launcher")->required();
    extract_parser->add_option("DIR", line.extract_dir, "Directory to write into; made when missing")->required();
    add_quiet_flag(extract_parser, line.quiet);
    extract_parser->footer("Examples:\n"
                           "  zirven extract server ~/server-files\n"
                           "  zirven extract server.blob unpacked");
    commands.push_back({extract_parser, status_zero([&line] {
                            // The file is loaded and its settings are judged before extract_blob
                            // is called, so damaged settings leave DIR untouched by this command.
                            const LoadedFile loaded = load_file(line.extract_file);
                            // As verify does: the launcher would run none of it.
                            if (loaded.settings && loaded.settings->fault != SETTINGS_SOUND)
                                throw BlobProblem(printable(line.extract_file) +
                                                  ": the launcher's settings are damaged: " +
                                                  settings_fault_text(loaded.settings->fault));
                            // A file that comes without settings has no list of filled entries to
                            // pass on, so an empty one is given.
                            extract_blob(loaded.blob, line.extract_dir,
                                         loaded.settings ? loaded.settings->filled_entries
                                                         : std::vector<std::string>{});
                        })});

    CLI::App* clean_parser = app.add_subcommand(
        "clean", "Remove extraction directories left behind by launchers that were killed, or cached copies");
    clean_parser->add_option("DIR", line.clean_dir,
                             "Directory to look in (default: $TMPDIR or /tmp; with --cache the zirven cache "
                             "directory, $XDG_CACHE_HOME/zirven or ~/.cache/zirven)");
    // The option is kept so that --unused-days and --all can be tied to it by needs(): either of
    // them without --cache is a parse error.
    CLI::Option* cache = clean_parser->add_flag(
        "--cache", line.clean.cache,
        "Remove cached copies that nothing uses but the newest of each packed file's name (and staging "
        "directories of dead launchers) instead of per-run directories");
    // Values outside 0 to 36500 are refused while parsing, so the command never sees them.
    clean_parser
        ->add_option("--unused-days", line.unused_days,
                     "With --cache: only copies neither modified nor accessed for N days")
        ->check(whole_number(0, 36500))
        ->type_name("N")
        ->needs(cache);
    clean_parser
        ->add_flag("--all", line.clean.all,
                   "With --cache: every copy that nothing uses; without it (and --unused-days) only the older "
                   "copies of each packed file's name, the newest staying for its next start")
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
    // Not wrapped in status_zero, because clean_command has a status of its own: 1 when some
    // directory could not be removed.
    commands.push_back({clean_parser, [&line, clean_parser] {
                            // Stays an empty path when DIR was left out.
                            line.clean.directory = line.clean_dir;
                            // The count tells an explicit --unused-days 0 from an absent option,
                            // since unused_days is 0 in both cases. Without the option the setting
                            // stays unset and no age limit is passed to clean.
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
    // Looks at the first argument alone; for other commands a "--" stays in argv and is left to
    // the parser.
    if (argc < 2 || std::string_view(argv[1]) != "pack")
        return {};
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--")
            continue;
        // Takes the words after the first "--" as they are; a second "--" among them is an
        // ordinary argument.
        std::vector<std::string> arguments(argv + i + 1, argv + argc);
        // Shortens the caller's argc so that the later checks and the parser see neither "--" nor
        // what follows. For "zirven pack app -o x -- a b" argc is 8 and "--" is word 5: the result
        // is {a, b} and argc becomes 5. Afterwards argv[argc] is "--", not a null pointer, so argv
        // must be read by count.
        argc = i;
        return arguments;
    }
    return {};
}

std::vector<std::string> command_names(const CLI::App& app)
{
    std::vector<std::string> names;
    // The empty filter selects all subcommands added so far, parsed or not; get_subcommands()
    // without an argument would give just the parsed ones.
    for (const CLI::App* command : app.get_subcommands({}))
        names.push_back(command->get_name());
    return names;
}

// "unknown command 'X'", with the closest command when one is close enough.
std::string unknown_command(const CLI::App& app, std::string_view name)
{
    // closest gives an empty string when nothing is near enough, and the suggestion is then left
    // out.
    const std::string near = closest(name, command_names(app));
    return "unknown command " + in_quotes(name) + (near.empty() ? "" : "; did you mean '" + near + "'?") +
           " (see zirven --help)";
}

// The option of command (or of the tool, before the command) that word
// names: "--main", "--main=x", "-o", "-qo"; nullptr when none is.
const CLI::Option* option_named(const CLI::App& command, const std::string& word)
{
    // Cuts off a joined value before the lookup: "--main=x" is looked up as "--main". Without "=",
    // find gives npos and the whole word is used.
    if (word.starts_with("--"))
        return command.get_option_no_throw(word.substr(0, word.find('=')));
    // Keeps the dash and one letter, so "-ofile" is looked up as "-o", and of a cluster such as
    // "-qo" only "-q" is examined.
    return command.get_option_no_throw(word.substr(0, 2));
}

// Every long and short option that command knows, spelled with its dashes.
std::vector<std::string> option_spellings(const CLI::App& command)
{
    std::vector<std::string> names;
    // Positional arguments are in this list too, but they have neither long nor short names and so
    // add nothing.
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

// The first word of argv that looks like an option but is none of the
// command's (the tool's when there is no command yet), as an error line
// with the closest option; nothing when all are known. A value taken by the
// option before it is no option, whatever it looks like.
std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv)
{
    const CLI::App* command = &app;
    int first = 1;
    // The command name must already be known to exist: get_subcommand_ptr throws for an unknown
    // one, and run_cli calls this outside its try block. With an option as the first word, the
    // words are checked against the tool's own options.
    if (argc > 1 && argv[1][0] != '-') {
        command = app.get_subcommand_ptr(argv[1]).get();
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--")
            break;
        // Words without a dash are arguments, and so is a lone "-".
        if (word.size() < 2 || word[0] != '-')
            continue;
        if (const CLI::Option* option = option_named(*command, word)) {
            // "-o FILE" and "--output FILE": the next word is the value.
            const bool joined = word.starts_with("--") ? word.find('=') != std::string::npos : word.size() > 2;
            // Flags have type size 0 and take no word. For "--main -x" the value "-x" is skipped
            // here and not reported as an option; for "--main=a -x" the value is joined, so "-x"
            // is looked at next.
            if (option->get_type_size() != 0 && !joined)
                ++i;
            continue;
        }
        // Leaves the value out of the message: "--mian=x" is reported as "--mian" and "-zfoo" as
        // "-z".
        const std::string name = word.substr(0, word.starts_with("--") ? word.find('=') : 2);
        const std::string near = closest(name, option_spellings(*command));
        const std::string where = command == &app ? "zirven" : "zirven " + command->get_name();
        return "unknown option " + in_quotes(name) + (command == &app ? "" : " for " + command->get_name()) +
               (near.empty() ? "" : "; did you mean '" + near + "'?") + " (see " + where + " --help)";
    }
    return std::nullopt;
}

// What zirven alone prints: how to call it, and the commands.
std::string short_usage(const CLI::App& app)
{
    std::string text = "usage: zirven COMMAND [OPTION]... [ARGUMENT]...\n\ncommands:\n";
    for (const CLI::App* command : app.get_subcommands({})) {
        const std::string& description = command->get_description();
        std::string name = "  " + command->get_name();
        // Pads names to a common column: "  clean" has 7 characters and gets 7 spaces. resize also
        // cuts, so a name longer than 12 letters would lose its end, and one of exactly 12 would
        // touch its description.
        name.resize(14, ' ');
        // Shows the description up to its first semicolon, so the part before it has to make sense
        // alone. pack's line ends after "runs the --main file"; a description without a semicolon
        // is shown whole.
        std::string brief = description.substr(0, description.find(';'));
        while (!brief.empty() && brief.back() == ' ')
            brief.pop_back();
        text += name + brief + "\n";
    }
    return text + "\n'zirven help COMMAND' or 'zirven COMMAND --help' describes a command.\n";
}

// A parse error as one line that names the option and what it takes.
std::string parse_error_text(const CLI::ParseError& error)
{
    // Starts from the parser's own text; errors of kinds not handled below are passed on in that
    // wording.
    std::string text = error.what();
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        // "--level: takes a whole number ...": the option, then the text
        // of option_values.hpp.
        if (const std::size_t colon = text.find(": takes "); colon != std::string::npos)
            text.erase(colon, 1);
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The parser's text reads like "The following argument was not expected: foo". The part
        // after the first ": " is kept, giving "unexpected argument foo", and the word "arguments"
        // in the text selects the plural.
        const std::size_t colon = text.find(": ");
        text = "unexpected argument" + std::string(text.find("arguments") != std::string::npos ? "s " : " ") +
               (colon == std::string::npos ? text : text.substr(colon + 2));
    }
    return text;
}

// Where a usage error points: the parsed command's own help, or the tool's.
std::string help_pointer(const std::vector<Command>& commands)
{
    // The parser marks a subcommand as parsed when it starts on its words, so this finds the
    // command even if an error stopped the parse halfway. An error before any command points to
    // the tool's help.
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
    for (const Machine machine : machines()) {
        text += "\ntemplate for " + std::string(machine_name(machine)) + ": ";
        // One try for each machine, so that a missing template is noted on its own line and the
        // others are still listed.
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
    // std::cout normally passes its output to stdout, so the flush brings out a write error that
    // buffering had held back. ferror finds a failure from an earlier write, and good() one that
    // the stream itself recorded.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good())
        return true;
    // errno can be 0 when the failure was recorded earlier; EIO then gives the message a reason
    // other than "Success".
    report(std::string("cannot write the output: ") + std::strerror(errno != 0 ? errno : EIO));
    return false;
}

} // namespace

// The order of the steps matters: commands are registered first, then the start arguments are cut
// off, the words checked, the line parsed, the output silenced if asked, and one command run. The
// parser and the variables that the lambdas refer to are locals here and live until the return.
int run_cli(int argc, char** argv)
{
    CLI::App app{"zirven: makes self-extracting launchers for Linux on " + machine_names("", " and "), "zirven"};
    app.formatter(std::make_shared<HelpFormatter>(help_width()));
    app.set_version_flag("-V,--version", version_text);
    // Exactly one subcommand has to be given; the loop that runs the command relies on it.
    app.require_subcommand(1);
    app.footer("'zirven help COMMAND' or 'zirven COMMAND --help' describes a command.");
    CommandLine line;
    std::vector<Command> commands = add_commands(app, line);
    // Has to come before unknown_option and app.parse, which would otherwise take the start
    // command's options for zirven's own.
    line.pack.options.start_arguments = take_start_arguments(argc, argv);

    CLI::App* help_parser = app.add_subcommand("help", "Describe the tool, or COMMAND");
    std::string help_topic;
    help_parser->add_option("COMMAND", help_topic, "Command to describe");
    // These commands are added here and not in add_commands because their lambdas need the parser
    // itself. They run after registration is finished, so help, the completion script and the
    // manual page work from the full set of subcommands.
    commands.push_back({help_parser, [&app, &help_topic] {
                            if (help_topic.empty()) {
                                // Not app.help(), which describes the command
                                // parsed: this one.
                                std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                                            CLI::AppFormatMode::Normal);
                                return 0;
                            }
                            for (const CLI::App* command : app.get_subcommands({}))
                                if (command->get_name() == help_topic) {
                                    std::cout << command->help();
                                    return 0;
                                }
                            // Returned as a status, not thrown, since the message already carries
                            // its own pointer to --help.
                            report(unknown_command(app, help_topic));
                            return EXIT_USAGE;
                        }});

    CLI::App* completion_parser =
        app.add_subcommand("completion", "Print the completion script for SHELL (bash, zsh or fish)");
    std::string shell;
    // A shell that is not in completion_shells() is refused while parsing, so completion_script
    // gets just names from that list.
    completion_parser->add_option("SHELL", shell, "bash, zsh or fish")
        ->required()
        ->check(one_of(completion_shells()))
        ->type_name("bash|zsh|fish");
    completion_parser->footer("Examples:\n"
                              "  zirven completion bash > ~/.local/share/bash-completion/completions/zirven\n"
                              "  zirven completion zsh > ~/.zfunc/_zirven\n"
                              "  zirven completion fish > ~/.config/fish/completions/zirven.fish");
    commands.push_back({completion_parser, [&app, &shell] {
                            std::cout << completion_script(app, shell);
                            return 0;
                        }});

    CLI::App* manual_parser = app.add_subcommand("manual", "Print the manual page zirven(1), in roff");
    manual_parser->footer("Examples:\n"
                          "  zirven manual | man -l -\n"
                          "  zirven manual > ~/.local/share/man/man1/zirven.1");
    commands.push_back({manual_parser, [&app] {
                            std::cout << manual_page(app);
                            return 0;
                        }});

    // A call without arguments counts as misuse: the usage goes to standard error and the status
    // is 2, leaving standard output empty.
    if (argc == 1) {
        std::cerr << short_usage(app);
        return EXIT_USAGE;
    }
    // Besides giving the suggestion, this makes sure that the command exists before unknown_option
    // looks it up.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const CLI::App* command : app.get_subcommands({}))
            known = known || command->get_name() == argv[1];
        if (!known) {
            report(unknown_command(app, argv[1]));
            return EXIT_USAGE;
        }
    }
    // Runs ahead of the parser, so a misspelt option is named with its closest match before any
    // other complaint, such as a missing required argument. It also wins over --help on the same
    // line.
    if (const std::optional<std::string> unknown = unknown_option(app, argc, argv)) {
        report(*unknown);
        return EXIT_USAGE;
    }

    try {
        // Requests for help or the version arrive as exceptions derived from ParseError. Their
        // handlers must stand before the general one, or "zirven --help" would be reported as an
        // error; app.exit prints the text and gives the status.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        report(parse_error_text(e) + help_pointer(commands));
        return EXIT_USAGE;
    }

    // The option is looked up first because count() throws for a name that a command does not
    // have. The note goes to standard error and so stays out of output that is piped on.
    for (const Command& command : commands)
        if (command.parser->parsed() && command.parser->get_option_no_throw("--template") != nullptr &&
            command.parser->count("--template") > 0)
            std::cerr << "zirven: note: --template is now --launcher-template; the old name goes in the next release\n";
    // std::cout is the process's: it gets its own buffer back on every way out.
    struct RestoreOutput {
        // Saved before the buffer is exchanged. Without the restoration, the flush of std::cout at
        // program exit would reach a Discard that no longer exists.
        std::streambuf* kept;
        ~RestoreOutput() { std::cout.rdbuf(kept); }
    } restore{std::cout.rdbuf()};
    Discard discard;
    // Possible only now, since parsing sets the flag. Just std::cout is redirected: std::cerr
    // keeps its buffer, and text written directly to stdout would still appear.
    if (line.quiet)
        std::cout.rdbuf(&discard);

    int status = 0;
    try {
        // Exactly one was parsed: require_subcommand(1).
        for (const Command& command : commands)
            if (command.parser->parsed())
                status = command.run();
    } catch (const UsageError& e) {
        // Brings out what the command had already printed, so that the error follows it.
        std::cout.flush();
        // A wrong combination that only the running command noticed is shown like a parse error:
        // with the pointer to the command's help and status 2.
        report(e.what() + help_pointer(commands));
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cout.flush();
        report(e.what());
        return EXIT_FAILED;
    }
    // Output that was lost turns any status into 1, so a full disk is not taken for success. The
    // check runs before the buffer is restored, so for a quiet command it sees the state of the
    // discarding stream.
    return output_written() ? status : EXIT_FAILED;
}

} // namespace zirven
