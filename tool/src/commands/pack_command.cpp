#include "zirven/commands/pack_command.hpp"

#include "zirven/bundle/bundle.hpp"
#include "zirven/system/error.hpp"
#include "zirven/archive/extract_template.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/system/installation.hpp"
#include "zirven/elf/machine.hpp"

#include <cstdlib>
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

void print_pack_warnings(const PackResult& result)
{
    for (const std::string& warning : result.warnings)
        std::cerr << "zirven: warning: " << warning << '\n';
}

void print_pack_summary(const PackResult& result, const std::string& output)
{
    struct stat status {};
    std::uint64_t output_bytes = ::stat(output.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size)
                                                                      : result.blob_bytes;
    // The ratio is the blob's: a launcher's own code would swamp it for a
    // small application.
    std::cerr << "zirven: " << entries_text(result.entries) << ", " << result.stream_bytes
              << " bytes in, " << output_bytes << " bytes out, blob " << percent(result.blob_bytes, result.stream_bytes)
              << " of input: " << printable(output) << '\n';
}

void print_bundle_plan(const Bundle& bundle)
{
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
    const bool bundling = !arguments.program.empty() || arguments.bundle;
    if (arguments.program.empty() && (arguments.app_dir.empty() || arguments.main_path.empty()))
        throw UsageError("pack needs APPDIR and --main, or --program");
    const std::pair<bool, const char*> bundle_only[] = {
        {!arguments.adds.empty(), "--add"},      {!arguments.adds_as_is.empty(), "--add-as-is"},
        {!arguments.excludes.empty(), "--exclude"},
        {arguments.no_gconv, "--no-gconv"},      {arguments.dry_run, "--dry-run"},
        {!arguments.argv0.empty(), "--argv0"},   {!arguments.root.empty(), "--root"}};
    for (const auto& [given, option] : bundle_only)
        if (given && !bundling)
            throw UsageError(std::string(option) + " needs --program or --bundle");
    if (arguments.output.empty() && !arguments.dry_run)
        throw UsageError("--output is required");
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
    command
        ->add_option_function<std::string>(
            "--arch",
            [&templates](const std::string& name) {
                templates.arch = name == machine_name(Machine::aarch64) ? Machine::aarch64 : Machine::x86_64;
            },
            arch_help)
        ->check(CLI::IsMember({std::string(machine_name(Machine::x86_64)), std::string(machine_name(Machine::aarch64))})
                    .description("").name(""))
        ->type_name("x86_64|aarch64");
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

void add_pack_options(CLI::App* command, PackArguments& arguments, const char* output_help, PackForms forms)
{
    CLI::Option* app_dir = command->add_option("APPDIR", arguments.app_dir, "Directory holding the application");
    CLI::Option* main =
        command->add_option("--main", arguments.main_path, "File to run, relative to APPDIR; it becomes the first entry")
            ->type_name("PATH");
    CLI::Option* output = command->add_option("-o,--output", arguments.output, output_help)->type_name("FILE");
    if (forms == PackForms::app_dir) {
        app_dir->required();
        main->required();
        output->required();
    } else {
        CLI::Option* program =
            command->add_option("--program", arguments.program,
                                "Dynamically linked program to pack with its libraries and its loader, at "
                                "bin/<its name>; instead of APPDIR and --main; a NAME without '/' is looked up "
                                "in PATH")
                ->type_name("PATH");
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
        command->add_option("--exclude", arguments.excludes,
                            "With --program or --bundle: leave the compiled-in path PATH (an absolute path that "
                            "an object of the bundle names, and everything below it) to the machine, though the "
                            "bundle could carry it; --dry-run lists the paths it carries (repeatable)")
            ->type_name("PATH");
        command->add_flag("--no-gconv", arguments.no_gconv,
                          "With --program or --bundle: leave out glibc's gconv modules, for programs that convert "
                          "no character sets (iconv_open then knows only glibc's built-in conversions)");
        command->add_option("--root,--sysroot", arguments.root,
                            "With --program or --bundle: find the program (a path inside DIR), its libraries, its "
                            "loader and ld.so.cache in DIR, a root of the program's machine (an aarch64 one "
                            "unpacked by dpkg -x or debootstrap, say), as that machine would")
            ->type_name("DIR");
        command->add_flag("-n,--dry-run", arguments.dry_run,
                          "With --program or --bundle: print what would be packed and why; write nothing");
        command->add_option("--argv0", arguments.argv0,
                            "What the program gets as argv[0]: 'entry' (its own path in the extraction directory, "
                            "the default: interpreters find their library through it, programs that dispatch on "
                            "their name see their own) or 'packed' (the packed file's path)")
            ->check(CLI::IsMember({"packed", "entry"}).description("").name(""))
            ->type_name("entry|packed");
    }
    CompressionSettings& compression = arguments.options.compression;
    command
        ->add_option("--level", compression.level,
                     "zstd compression level, 1 to " + std::to_string(ZSTD_maxCLevel()) + " (default: " +
                         std::to_string(compression.level) + ")")
        ->check(CLI::Range(1, ZSTD_maxCLevel()).description(""))
        ->type_name("N");
    command
        ->add_option("--window-log", compression.window_log,
                     "The compression window is 2^N bytes, N from " + std::to_string(WINDOW_LOG_MIN) + " to " +
                         std::to_string(DECODER_WINDOW_LOG_MAX) + " (default: " +
                         std::to_string(compression.window_log) + "); the launcher's memory follows it")
        ->check(CLI::Range(WINDOW_LOG_MIN, DECODER_WINDOW_LOG_MAX).description(""))
        ->type_name("N");
    command->add_option("--threads", compression.threads,
                        "Compression threads (default: one per core); the output is the same for any number")
        ->check(CLI::Range(1, THREADS_MAX).description(""))
        ->type_name("N");
    command->add_flag("--no-checksum", arguments.no_checksum, "Leave out the frame's content checksum");
    command->add_flag("-q,--quiet", arguments.options.quiet, "Show neither progress nor the closing summary");
}

void pack_command(PackArguments& arguments, PackInto into)
{
    arguments.options.compression.checksum = !arguments.no_checksum;
    if (into == PackInto::launcher)
        check_pack_form(arguments);
    warn_about(arguments.extract);
    if (!arguments.program.empty() && arguments.program.find('/') == std::string::npos)
        arguments.program = program_on_path(arguments.program);
    if (into == PackInto::launcher && (!arguments.program.empty() || arguments.bundle)) {
        for (const std::string& excluded : arguments.excludes)
            if (excluded.empty() || excluded.front() != '/')
                throw UsageError("--exclude " + in_quotes(excluded) + " must be an absolute path");
        BundleRequest request{arguments.program, arguments.app_dir,   arguments.main_path, arguments.adds,
                              arguments.adds_as_is, arguments.root, arguments.no_gconv,   arguments.excludes};
        // A bundle is a large tree (a glibc, often an interpreter's
        // library) that a per-run start unpacks again every time: the cache
        // makes later starts about as fast as the machine's own program.
        ExtractChoice& extract = arguments.extract;
        if (!extract.per_run && extract.extract_to.empty())
            extract.cache = true;
        Bundle bundle = collect_bundle(request, !arguments.dry_run);
        if (arguments.dry_run) {
            print_bundle_plan(bundle);
            return;
        }
        PackResult result = pack_bundle(bundle, arguments.output, arguments.templates,
                                        arguments.options, arguments.extract, arguments.argv0 != "packed");
        print_pack_warnings(result);
        if (!arguments.options.quiet)
            print_pack_summary(result, arguments.output);
        return;
    }
    PackResult result = into == PackInto::launcher
                            ? pack(arguments.app_dir, arguments.main_path, arguments.output,
                                   arguments.templates, arguments.options, arguments.extract)
                            : make_blob(arguments.app_dir, arguments.main_path, arguments.output, arguments.options);
    print_pack_warnings(result);
    if (!arguments.options.quiet)
        print_pack_summary(result, arguments.output);
}

} // namespace zirven
