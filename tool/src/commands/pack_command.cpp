/*
 * Defines the options of the packing commands and carries the commands out. The add functions bind
 * options to the fields of an arguments object, which therefore has to outlive parsing.
 * pack_command() then checks how the arguments combine, checks the output path, and takes one of
 * three ways: a bundle, a plain launcher or a bare blob. A dry run prints the plan and stops
 * before anything is written. Plans go to standard output, while warnings, notes and summaries go
 * to standard error.
 */
#include "zirven/commands/pack_command.hpp"

#include "zirven/bundle/bundle.hpp"
#include "zirven/system/error.hpp"
#include "zirven/archive/extract_template.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/elf/packed_file.hpp"
#include "zirven/commands/option_values.hpp"
#include "zirven/system/posix_io.hpp"

#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven {

namespace {

constexpr int WINDOW_LOG_MIN = 10;  // zstd's own lower bound
constexpr int THREADS_MAX = 200;

// pack_command() calls this even with --quiet, which silences only the note about glibc and the
// summary.
void print_pack_warnings(const PackResult& result)
{
    for (const std::string& warning : result.warnings)
        std::cerr << "zirven: warning: " << warning << '\n';
}

void print_pack_summary(const PackResult& result, const std::string& output)
{
    struct stat status {};
    // When the output cannot be examined, the size of the blob stands in for it, so the summary is
    // printed in any case.
    std::uint64_t output_bytes = ::stat(output.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size)
                                                                      : result.blob_bytes;
    // The ratio is the blob's: a launcher's own code would swamp it for a
    // small application.
    std::cerr << "zirven: " << entries_text(result.entries) << ", " << human_bytes(result.stream_bytes) << " in, "
              << human_bytes(output_bytes) << " out, blob " << percent(result.blob_bytes, result.stream_bytes)
              << " of input: " << printable(output) << '\n';
}

// A plain pack runs with the glibc of the machine it starts on: one line
// when its files ask for more than every Linux in use has.
void print_glibc_needed(const PackResult& result)
{
    // Nothing is said when no file asks for a glibc version, or when the highest one asked for is
    // no newer than GLIBC_FLOOR.
    if (result.glibc_needed.empty() || !version_less(GLIBC_FLOOR, result.glibc_needed))
        return;
    // Keeps what follows the underscore, so GLIBC_2.34 is shown as 2.34.
    const std::string release = result.glibc_needed.substr(result.glibc_needed.find('_') + 1);
    std::cerr << "zirven: note: the machine that runs it needs glibc " << release << " or newer ("
              << printable(result.glibc_needed_by) << " asks for " << result.glibc_needed
              << "); --bundle carries a glibc with the program instead\n";
}

// --dry-run of an application directory: each entry, where it comes from
// and why, then what --exclude left out.
void print_app_dir_plan(const AppDirPlan& plan)
{
    for (const AppEntry& entry : plan.entries)
        std::cout << printable(entry.name) << "  <- " << printable(entry.source.native()) << "  ("
                  << (&entry == &plan.entries.front() ? "--main"
                      : entry.kind == AppEntry::Kind::symlink
                          ? "symbolic link to " + in_quotes(entry.link_target)
                          : std::string("in the application directory"))
                  << ")\n";
    for (const LeftOut& left : plan.left_out)
        std::cout << "left out: " << printable(left.name) << "  (--exclude " << in_quotes(left.pattern) << ")\n";
    std::cout << entries_text(plan.entries.size()) << '\n';
}

// Throws Error when the program that --program names (inside root, when
// given) is nothing that a bundle could start: a shared library, or a
// packed file, which carries its own files already.
void check_program(const std::string& program, const std::string& root)
{
    const std::filesystem::path path =
        root.empty() ? std::filesystem::path(program) : std::filesystem::path(root) / std::filesystem::path(program).relative_path();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;  // collecting the bundle says what is wrong with it
    // Carried out of the try block on purpose. If the Error below were thrown inside the block,
    // the handler meant for unreadable files would swallow it.
    bool packed = false;
    try {
        packed = load_file(path).packed;
    } catch (const Error&) {
        // No file of zirven's.
    }
    if (packed)
        throw Error("--program " + in_quotes(program) +
                    " is a packed file of zirven's, which carries its files already: run it as it is, or "
                    "'zirven extract' it and pack the program it holds");
    std::optional<DynamicFacts> facts;
    try {
        facts = read_dynamic_facts(read_whole_file(path, "--program " + in_quotes(program), FileKinds::regular_only),
                                   "--program " + in_quotes(program));
    } catch (const Error&) {
        return;  // collecting the bundle reports it
    }
    // A position-independent program is a shared object to ELF as well. It is told from a library
    // by its interpreter or, when it is linked statically and has none, by the DF_1_PIE flag.
    // Something that is both a library and startable passes because it names an interpreter.
    if (facts && facts->shared_object && !facts->interpreter && (facts->flags_1 & DF_1_PIE) == 0)
        throw Error("--program " + in_quotes(program) +
                    " is a shared library (no interpreter, no program to start), not a program: pack the program "
                    "that loads it, or put it into a bundle with --add");
}

void print_bundle_plan(const Bundle& bundle)
{
    // The reason is passed through printable() like the two names.
    for (const BundlePlanLine& line : bundle.plan())
        std::cout << printable(line.name) << "  <- " << printable(line.source.native()) << "  (" << printable(line.why)
                  << ")\n";
    const BundleGlibc& glibc = bundle.glibc();
    if (!glibc.release.empty())
        std::cout << "glibc " << glibc.release << ", needed up to " << glibc.highest_needed << ", kernel "
                  << glibc.oldest_kernel << " or newer\n";
    std::cout << entries_text(bundle.entries().size()) << '\n';
}

// --program NAME without a slash, looked up in PATH as a shell would.
// Throws Error when there is none.
std::string program_on_path(const std::string& name)
{
    if (const std::optional<std::filesystem::path> found = find_on_path(name))
        return found->string();
    throw Error("--program " + in_quotes(name) + ": no such program in PATH");
}

// Throws Error unless the pack command's arguments make one of its forms.
void check_pack_form(const PackArguments& arguments)
{
    // Either option asks for a bundle: --program for a single program, --bundle for a whole
    // application directory.
    const bool bundling = !arguments.program.empty() || arguments.bundle;
    // --bundle does not replace APPDIR and --main. Only --program makes them unnecessary.
    if (arguments.program.empty() && (arguments.app_dir.empty() || arguments.main_path.empty()))
        throw UsageError("pack needs APPDIR and --main, or --program");
    // Options that mean nothing without a bundle, each paired with whether it was given. The loop
    // complains about the first one in this order, so several misplaced options are reported one
    // at a time.
    const std::pair<bool, const char*> bundle_only[] = {
        {!arguments.adds.empty(), "--add"},      {!arguments.adds_as_is.empty(), "--add-as-is"},
        {arguments.no_gconv, "--no-gconv"},
        {!arguments.argv0.empty(), "--argv0"},   {!arguments.root.empty(), "--root"}};
    for (const auto& [given, option] : bundle_only)
        if (given && !bundling)
            throw UsageError(std::string(option) + " needs --program or --bundle");
    // A dry run writes nothing, so it may go without an output name.
    if (arguments.output.empty() && !arguments.dry_run)
        throw UsageError("--output is required");
}

// Splits --exclude into the application directory's patterns, which the
// returned object holds, and a bundle's compiled-in paths, which stay in
// arguments.excludes; a compiled-in path without a bundle is refused.
EntryExcludes split_excludes(PackArguments& arguments, bool bundling)
{
    std::vector<std::string> patterns;
    std::vector<std::string> paths;
    for (std::string& excluded : arguments.excludes)
        (excluded.starts_with('/') ? paths : patterns).push_back(std::move(excluded));
    if (!paths.empty() && !bundling)
        throw UsageError("--exclude " + in_quotes(paths.front()) +
                         ": an absolute path is a compiled-in path, which only --program and --bundle carry; a "
                         "pattern for the application directory is relative to it");
    // Patterns stay allowed with --bundle, which does have an application directory.
    if (!patterns.empty() && !arguments.program.empty())
        throw UsageError("--exclude " + in_quotes(patterns.front()) +
                         ": a relative pattern leaves out entries of an application directory, which --program "
                         "has none of; a compiled-in path is absolute");
    arguments.excludes = std::move(paths);
    return EntryExcludes(patterns);
}

// The output may not lie in the application directory, where the next pack
// would carry it.
void check_output_outside(const std::string& output, const std::string& app_dir)
{
    std::error_code error;
    // canonical() resolves links, so a directory reached through a symbolic link is compared by
    // its real path. It needs an existing path, whereas the output may not exist yet and is
    // resolved with weakly_canonical().
    const std::filesystem::path directory = std::filesystem::canonical(app_dir, error);
    if (error)
        return;  // packing says what is wrong with it
    const std::filesystem::path target = std::filesystem::weakly_canonical(output, error);
    if (error)
        return;
    // The slash at the end keeps neighbours apart: /srv/app2/out does not lie inside /srv/app/.
    // The root directory already ends in a slash and would otherwise become "//", which no path
    // starts with.
    const std::string inside = directory.native() == "/" ? "/" : directory.native() + "/";
    if (target.native().starts_with(inside))
        throw UsageError("--output " + in_quotes(output) +
                         " lies inside the application directory, where the next pack would carry it; write it "
                         "elsewhere");
}

} // namespace

// --template and --arch.
void add_template_options(CLI::App* command, TemplateChoice& templates, const char* arch_help)
{
    command
        ->add_option("--launcher-template", templates.named,
                     "Template launcher to make the output from, for either machine (default: the one installed "
                     "with zirven for the machine)")
        ->type_name("FILE");
    // The old spelling, kept for one release with a note (run_cli).
    command->add_option("--template", templates.named)->group("")->type_name("FILE");
    // The machines' names, as one_of takes them and as completion reads them ("x86_64|aarch64").
    std::vector<std::string> names;
    std::string choices;
    for (const MachineProfile& row : machine_table()) {
        names.emplace_back(row.name);
        choices += (choices.empty() ? "" : "|") + names.back();
    }
    command
        ->add_option_function<std::string>(
            "--arch", [&templates](const std::string& name) { templates.arch = machine_named(name); }, arch_help)
        ->check(one_of(names))
        ->type_name(choices);
}

// --extract-to, --cache and --per-run: a template the launcher could not
// expand is a usage error, found before anything is read or written.
void add_extract_options(CLI::App* command, ExtractChoice& extract, ExtractForms forms)
{
    const bool bundles = forms == ExtractForms::plain_or_bundle;
    CLI::Validator expandable(
        [](std::string& templ) { return extract_template_fault(templ).value_or(std::string()); }, "");
    CLI::Option* extract_to =
        command
            ->add_option("--extract-to", extract.extract_to,
                         std::string("Directory to unpack into at each start, a template of literal text and "
                                     "{TOKEN}s (default: ") +
                             DEFAULT_EXTRACT_TEMPLATE + (bundles ? "; --cache's with --program or --bundle" : "") +
                             "); without {PID}, {TIME_US}, {RANDOM} or {TIME} it is a cache, unpacked once and "
                             "reused")
            ->check(expandable)
            ->type_name("PATTERN");
    CLI::Option* cache =
        command
            ->add_flag("--cache", extract.cache,
                       std::string("Unpack once into {CACHE_DIR}/zirven/<output name>-<digest of the blob> and "
                                   "reuse it") +
                           (bundles ? " (the default with --program or --bundle)" : ""))
            ->excludes(extract_to);
    // Offered only where a bundle is possible. Without bundles a fresh directory is the default
    // already, and the option would change nothing.
    if (bundles)
        command
            ->add_flag("--per-run", extract.per_run,
                       "Unpack into a fresh directory at each start, removed afterwards (the default but with "
                       "--program and --bundle, which default to --cache)")
            ->excludes(cache)
            ->excludes(extract_to);
}

// A template that is sound but unwise: one line on standard error, and the
// command goes on.
void warn_about(const ExtractChoice& extract)
{
    if (!extract.extract_to.empty())
        if (std::optional<std::string> warning = extract_template_warning(extract.extract_to))
            std::cerr << "zirven: warning: --extract-to " << *warning << '\n';
}

// Registers the options of either form, followed by the compression and output options that both
// share. The app_dir form is the smaller one and lacks the options for bundles, so their fields
// keep their initial values there.
void add_pack_options(CLI::App* command, PackArguments& arguments, const char* output_help, PackForms forms)
{
    CLI::Option* app_dir = command->add_option("APPDIR", arguments.app_dir, "Directory holding the application");
    CLI::Option* main =
        command->add_option("--main", arguments.main_path, "File to run, relative to APPDIR; it becomes the first entry")
            ->type_name("PATH");
    CLI::Option* output = command->add_option("-o,--output", arguments.output, output_help)->type_name("FILE");
    // Here the parser itself can insist on the three arguments. In the other form they depend on
    // --program and --dry-run, so check_pack_form() decides that after parsing.
    if (forms == PackForms::app_dir) {
        app_dir->required();
        main->required();
        output->required();
        command->add_option("--exclude", arguments.excludes,
                            "Leave out of APPDIR what PATTERN matches (repeatable); see 'zirven pack --help'")
            ->type_name("PATTERN");
        command->add_flag("-f,--force", arguments.force, "Replace an existing output that is no blob of zirven's");
    } else {
        CLI::Option* program =
            command->add_option("--program", arguments.program,
                                "Dynamically linked program to pack with its libraries and its loader, at "
                                "bin/<its name>; instead of APPDIR and --main; a NAME without '/' is looked up "
                                "in PATH")
                ->type_name("PROGRAM");
        // --program brings its own start file, so it is refused together with APPDIR, --main and,
        // below, --bundle.
        program->excludes(app_dir)->excludes(main);
        CLI::Option* bundle = command->add_flag(
            "--bundle", arguments.bundle,
            "With APPDIR: carry the libraries and the loader of every ELF program and library in it");
        bundle->excludes(program);
        command->add_option("--add", arguments.adds,
                            "With --program or --bundle: copy the file or directory SRC into the bundle at DEST; "
                            "ELF files in it are bundled like the program (repeatable)")
            ->type_name("SRC:DEST");
        command->add_option("--add-as-is", arguments.adds_as_is,
                            "With --program or --bundle: copy the file or directory SRC into the bundle at DEST "
                            "byte for byte, ELF files too: nothing in it is rewritten or brings libraries "
                            "(repeatable)")
            ->type_name("SRC:DEST");
        // Both kinds of PATTERN end up in one list here. split_excludes() separates them later,
        // when it is known whether a bundle is made.
        command->add_option("--exclude", arguments.excludes,
                            "Leave out what PATTERN matches (repeatable). A relative PATTERN is matched against "
                            "the entry names of APPDIR: '*' and '?' never match '/', a PATTERN without '/' "
                            "matches a name at any depth ('.git', '*.o'), one with '/' the whole name from the "
                            "top ('docs/*.html'), a trailing '/' directories only; a matched directory goes "
                            "whole. With --program or --bundle an absolute PATTERN is a compiled-in path (an "
                            "absolute path that an object of the bundle names, and everything below it), left "
                            "to the machine though the bundle could carry it; --dry-run lists both")
            ->type_name("PATTERN");
        command->add_flag("--no-gconv", arguments.no_gconv,
                          "With --program or --bundle: leave out glibc's gconv modules, for programs that convert "
                          "no character sets (iconv_open then knows only glibc's built-in conversions)");
        command->add_option("--root,--sysroot", arguments.root,
                            "With --program or --bundle: find the program (a path inside DIR), its libraries, its "
                            "loader and ld.so.cache in DIR, a root of the program's machine (an aarch64 one "
                            "unpacked by dpkg -x or debootstrap, say), as that machine would")
            ->type_name("DIR");
        command->add_flag("-f,--force", arguments.force,
                          "Replace an existing output that is no packed file or blob of zirven's");
        // Left empty when it is not given. pack_command() compares with "packed" only, so empty
        // and "entry" mean the same.
        command->add_option("--argv0", arguments.argv0,
                            "What the program gets as argv[0]: 'entry' (its own path in the extraction directory, "
                            "the default: interpreters find their library through it, programs that dispatch on "
                            "their name see their own) or 'packed' (the packed file's path)")
            ->check(one_of({"entry", "packed"}))
            ->type_name("entry|packed");
    }
    // The defaults shown in the help are read from this object while the options are registered.
    // Set other defaults before this call, or the help will disagree with them.
    CompressionSettings& compression = arguments.options.compression;
    command
        ->add_option("--level", compression.level,
                     "zstd compression level, 1 to " + std::to_string(ZSTD_maxCLevel()) + " (default: " +
                         std::to_string(compression.level) + ")")
        ->check(whole_number(1, ZSTD_maxCLevel()))
        ->type_name("N");
    command
        ->add_option("--window-log", compression.window_log,
                     "The compression window is 2^N bytes, N from " + std::to_string(WINDOW_LOG_MIN) + " to " +
                         std::to_string(DECODER_WINDOW_LOG_MAX) + " (default: " +
                         std::to_string(compression.window_log) + "); the launcher's memory follows it")
        ->check(whole_number(WINDOW_LOG_MIN, DECODER_WINDOW_LOG_MAX))
        ->type_name("N");
    command->add_option("--threads", compression.threads,
                        "Compression threads (default: one per core); the output is the same for any number")
        ->check(whole_number(1, THREADS_MAX))
        ->type_name("N");
    command->add_flag("--no-checksum", arguments.no_checksum, "Leave out the frame's content checksum");
    command->add_flag("-n,--dry-run", arguments.dry_run,
                      "Print what would be packed, from where and why, and what --exclude leaves out; write "
                      "nothing");
    command->add_flag("-v,--verbose", arguments.verbose,
                      "Tell each step on standard error as it begins: reading, the library closure and recipes, "
                      "the rewrites, compression");
    command->add_flag("-q,--quiet", arguments.options.quiet, "Show neither progress nor the closing summary");
}

// Protects a file that zirven did not make from being overwritten by a mistyped name. Anything
// that load_file() can read counts as zirven's own and may be replaced without --force.
void check_output(const std::string& output, bool force)
{
    // Tested before force is looked at, so --force does not lift it.
    if (output == "-")
        throw UsageError("--output '-': a packed file cannot be written to standard output; name a file");
    struct stat status {};
    if (force || ::stat(output.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;  // made afresh, or refused when it is written
    try {
        load_file(output);
        return;
    } catch (const Error&) {
        // No file of zirven's.
    }
    // Stands after the try block, because thrown inside it this Error would be caught as if
    // load_file() had failed.
    throw Error(in_quotes(output) + " exists and is no packed file or blob of zirven's: not replacing it (--force "
                                    "replaces it)");
}

// Runs one packing command from parsed arguments, which it changes on the way: --exclude is split,
// a bare program name becomes a path, and a bundle may turn the cache on. Checks of the arguments
// come first, so a usage error is reported before any files are collected.
void pack_command(PackArguments& arguments, PackInto into)
{
    arguments.options.compression.checksum = !arguments.no_checksum;
    if (into == PackInto::launcher)
        check_pack_form(arguments);
    // A bare blob is never a bundle, so for it split_excludes() refuses an absolute path.
    const bool bundling = into == PackInto::launcher && (!arguments.program.empty() || arguments.bundle);
    // From here on arguments.excludes holds absolute compiled-in paths only, and the patterns live
    // in the options. The request for the bundle below relies on that split.
    arguments.options.entry_excludes = split_excludes(arguments, bundling);
    warn_about(arguments.extract);
    if (arguments.verbose)
        arguments.options.step = [](const std::string& step) { std::cerr << "zirven: " << step << '\n'; };
    // A dry run may have no output name at all, and it replaces nothing, so both checks are
    // skipped.
    if (!arguments.dry_run) {
        check_output(arguments.output, arguments.force);
        if (!arguments.app_dir.empty())
            check_output_outside(arguments.output, arguments.app_dir);
    }
    // Only a bare name is looked up. One with a slash, such as ./tool, is taken as a path, as a
    // shell would do. This has to come before check_program(), which expects a path.
    if (!arguments.program.empty() && arguments.program.find('/') == std::string::npos)
        arguments.program = program_on_path(arguments.program);
    if (bundling) {
        if (!arguments.program.empty())
            check_program(arguments.program, arguments.root);
        // Filled by position, and several neighbours are of the same type, so a swapped pair could
        // compile without complaint. Keep the order in step with the members of BundleRequest.
        BundleRequest request{arguments.program, arguments.app_dir,   arguments.main_path, arguments.adds,
                              arguments.adds_as_is, arguments.root, arguments.no_gconv,   arguments.excludes,
                              arguments.options.entry_excludes, arguments.options.step};
        // A bundle is a large tree (a glibc, often an interpreter's
        // library) that a per-run start unpacks again every time: the cache
        // makes later starts about as fast as the machine's own program.
        ExtractChoice& extract = arguments.extract;
        // An explicit choice wins: the cache is turned on only when neither --per-run nor
        // --extract-to was given.
        if (!extract.per_run && extract.extract_to.empty())
            extract.cache = true;
        Bundle bundle = collect_bundle(request, !arguments.dry_run);
        if (arguments.dry_run) {
            print_bundle_plan(bundle);
            return;
        }
        if (arguments.verbose)
            std::cerr << "zirven: carrying " << entries_text(bundle.entries().size()) << "; the recipes set "
                      << bundle.environment().size() << " environment variables and fill "
                      << bundle.filled_entries().size() << " entries as unpacked; "
                      << bundle.redirected_paths().size() << " compiled-in trees carried\n";
        PackResult result = pack_bundle(bundle, arguments.output, arguments.templates,
                                        arguments.options, arguments.extract, arguments.argv0 != "packed");
        print_pack_warnings(result);
        if (!arguments.options.quiet)
            print_pack_summary(result, arguments.output);
        return;
    }
    // Reached by plain packs and bare blobs alike, since both take their entries from the
    // application directory.
    if (arguments.dry_run) {
        print_app_dir_plan(plan_app_dir(arguments.app_dir, arguments.main_path, arguments.options.entry_excludes));
        return;
    }
    // A blob has no launcher, so make_blob() is given neither the template choice nor the
    // extraction settings.
    PackResult result = into == PackInto::launcher
                            ? pack(arguments.app_dir, arguments.main_path, arguments.output,
                                   arguments.templates, arguments.options, arguments.extract)
                            : make_blob(arguments.app_dir, arguments.main_path, arguments.output, arguments.options);
    print_pack_warnings(result);
    if (!arguments.options.quiet) {
        // Printed on this path only. A bundle returned earlier, and the note's advice to use
        // --bundle would make no sense for it.
        print_glibc_needed(result);
        print_pack_summary(result, arguments.output);
    }
}

} // namespace zirven
