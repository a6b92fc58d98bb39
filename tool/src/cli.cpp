/*
 * Parses the command line with CLI11, runs the chosen subcommand and turns its outcome into an
 * exit status. run_cli builds the parsers, whose options store their values in one CommandLine
 * object, and a list that pairs parsers with the functions to run. What follows "--" in a pack
 * command is cut off before parsing; after it, the function of the parsed subcommand reads its
 * values from the CommandLine. Functions report failure by throwing: a UsageError gives status 2,
 * other exceptions status 1. Listings go to standard output; errors, warnings and the pack summary
 * go to standard error.
 */
#include "zirven/cli.hpp"

#include "zirven/blob.hpp"
#include "zirven/bundle.hpp"
#include "zirven/clean.hpp"
#include "zirven/elf_dynamic.hpp"
#include "zirven/error.hpp"
#include "zirven/extract.hpp"
#include "zirven/extract_template.hpp"
#include "zirven/format.h"
#include "zirven/formatting.hpp"
#include "zirven/help_format.hpp"
#include "zirven/machine.hpp"
#include "zirven/pack.hpp"
#include "zirven/packed_file.hpp"
#include "zirven/template_launcher.hpp"
#include "zirven/version.hpp"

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
// Given for a line that does not parse, an unknown command or help topic, and a UsageError thrown
// by a command. Failures of the work itself give EXIT_FAILED.
constexpr int EXIT_USAGE = 2;
constexpr int WINDOW_LOG_MIN = 10;  // zstd's own lower bound
constexpr int THREADS_MAX = 200;

void report(const std::string& message)
{
    std::cerr << "zirven: error: " << message << '\n';
}

// Filled by both pack and blob, in separate objects. The blob parser registers no template,
// extraction or bundle options, so those fields keep their defaults there. The parsers keep
// references to the fields, so an object must stay where it is from registration until its command
// has run.
struct PackArguments {
    std::string app_dir;
    std::string main_path;
    std::string output;
    PackOptions options;
    // Kept in the sense of the flag; pack_command stores the opposite in
    // options.compression.checksum before it packs.
    bool no_checksum = false;
    TemplateChoice templates;
    ExtractChoice extract;
    // pack only: a program with its libraries and loader.
    std::string program;
    bool bundle = false;
    std::vector<std::string> adds;
    bool dry_run = false;
    // Empty: "entry", the default of a bundle (see --argv0's help).
    std::string argv0;
    std::string root;
};

// --template and --arch.
void add_template_options(CLI::App* command, TemplateChoice& templates, const char* arch_help)
{
    // Both spellings store into templates.named, so later code need not know which was used. The
    // empty group hides the old one from the help.
    command
        ->add_option("--launcher-template", templates.named,
                     "Template launcher to make the output from, for either machine (default: the one installed "
                     "with zirven for the machine)")
        ->type_name("FILE");
    // The old spelling, kept for one release with a note (run_cli).
    command->add_option("--template", templates.named)->group("")->type_name("FILE");
    // The check runs before the callback, so the callback sees one of the two listed names, and
    // whatever is not the aarch64 name must be the x86_64 one. Without --arch the callback does
    // not run and templates.arch keeps its initial state. The empty description and name keep the
    // check's own text out of the help, where type_name already shows the choices.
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

// --extract-to and --cache: a template the launcher could not expand is a
// usage error, found before anything is read or written.
void add_extract_options(CLI::App* command, ExtractChoice& extract)
{
    // CLI11 takes an empty string from a validator as acceptance and other text as the error
    // message. A template without a fault gives no value here, which value_or turns into that
    // empty string.
    CLI::Validator expandable(
        [](std::string& templ) { return extract_template_fault(templ).value_or(std::string()); }, "");
    // The pointer is kept for --cache below, which excludes this option: both choose where the
    // launcher unpacks, so giving the two together is a parse error.
    CLI::Option* extract_to =
        command
            ->add_option("--extract-to", extract.extract_to,
                         std::string("Directory to unpack into at each start, a template of literal text and "
                                     "{TOKEN}s (default: ") +
                             DEFAULT_EXTRACT_TEMPLATE + "); without {PID}, {TIME_US}, {RANDOM} or {TIME} it is a "
                             "cache, unpacked once and reused")
            ->check(expandable)
            ->type_name("PATTERN");
    command
        ->add_flag("--cache", extract.cache,
                   "Unpack once into {CACHE_DIR}/zirven/<output name>-<digest of the blob> and reuse it")
        ->excludes(extract_to);
}

// A template that is sound but unwise: one line on standard error, and the
// command goes on.
void warn_about(const ExtractChoice& extract)
{
    // An empty template means that --extract-to was not given, so there is nothing to judge.
    // Faulty templates do not get this far, since the option's check has already refused them.
    if (!extract.extract_to.empty())
        if (std::optional<std::string> warning = extract_template_warning(extract.extract_to))
            std::cerr << "zirven: warning: --extract-to " << *warning << '\n';
}

// Which inputs a command takes: blob needs APPDIR with --main, while pack also accepts --program
// in their place. The choice also decides who checks for missing arguments, the parser or
// check_pack_form.
enum class PackForms { app_dir, app_dir_or_program };

// Registers the options that pack and blob share and, for the wider form, the bundle options of
// pack. The help texts are built here, before parsing, so the defaults they show are the values
// that the fields hold at this moment.
void add_pack_options(CLI::App* command, PackArguments& arguments, const char* output_help, PackForms forms)
{
    CLI::Option* app_dir = command->add_option("APPDIR", arguments.app_dir, "Directory holding the application");
    CLI::Option* main =
        command->add_option("--main", arguments.main_path, "File to run, relative to APPDIR; it becomes the first entry")
            ->type_name("PATH");
    CLI::Option* output = command->add_option("-o,--output", arguments.output, output_help)->type_name("FILE");
    // With one form the parser itself can demand all three arguments. In the other, --program
    // replaces APPDIR and --main, and --dry-run does without an output, so none can be marked as
    // required and check_pack_form tests the combination after parsing.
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
        // These exclusions keep the ways to name the input apart: --program stands alone, while
        // APPDIR with --main may be joined by --bundle. Code that finds arguments.program set can
        // therefore rely on app_dir, main_path and bundle being unset.
        program->excludes(app_dir)->excludes(main);
        CLI::Option* bundle = command->add_flag(
            "--bundle", arguments.bundle,
            "With APPDIR: carry the libraries and the loader of every ELF program and library in it");
        bundle->excludes(program);
        command->add_option("--add", arguments.adds,
                            "With --program or --bundle: copy the file or directory SRC into the bundle at DEST; "
                            "ELF files in it are bundled like the program (repeatable)")
            ->type_name("SRC:DEST");
        command->add_option("--root,--sysroot", arguments.root,
                            "With --program or --bundle: find the program (a path inside DIR), its libraries, its "
                            "loader and ld.so.cache in DIR, a root of the program's machine (an aarch64 one "
                            "unpacked by dpkg -x or debootstrap, say), as that machine would")
            ->type_name("DIR");
        command->add_flag("-n,--dry-run", arguments.dry_run,
                          "With --program or --bundle: print what would be packed and why; write nothing");
        // Without the option arguments.argv0 stays empty rather than becoming "entry".
        // check_pack_form uses that to refuse an explicit --argv0 outside a bundle, and
        // pack_command treats empty and "entry" alike.
        command->add_option("--argv0", arguments.argv0,
                            "What the program gets as argv[0]: 'entry' (its own path in the extraction directory, "
                            "the default: interpreters find their library through it, programs that dispatch on "
                            "their name see their own) or 'packed' (the packed file's path)")
            ->check(CLI::IsMember({"packed", "entry"}).description("").name(""))
            ->type_name("entry|packed");
    }
    CompressionSettings& compression = arguments.options.compression;
    // The upper limit is asked of the zstd library in use, so the accepted range and the help text
    // follow that library instead of a number fixed here.
    command
        ->add_option("--level", compression.level,
                     "zstd compression level, 1 to " + std::to_string(ZSTD_maxCLevel()) + " (default: " +
                         std::to_string(compression.level) + ")")
        ->check(CLI::Range(1, ZSTD_maxCLevel()).description(""))
        ->type_name("N");
    // N is an exponent: 10 means a window of 1024 bytes and 20 one of 1 MiB. The upper limit is
    // the decoder's constant, so a window that the launcher is not built to decode is refused
    // before packing starts.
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
    // Stored in the pack options and read by pack_command. It is separate from CommandLine::quiet,
    // which silences the standard output of other commands.
    command->add_flag("-q,--quiet", arguments.options.quiet, "Show neither progress nor the closing summary");
}

// "1 entry", "N entries".
std::string entries_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// Formats part as a percentage of whole with one decimal: 250 of 1000 gives "25.0%". The result
// may exceed 100, as when a small input grows by being packed.
std::string percent(std::uint64_t part, std::uint64_t whole)
{
    // An empty input has no ratio; the dash avoids a division by zero, which would print as "nan"
    // or "inf".
    if (whole == 0)
        return "-";
    // Large enough for the extreme case: the largest 64-bit part over a whole of 1 has 22 digits
    // before the point, 26 characters with ".0%" and the terminating null.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// Called whether or not --quiet was given, as that option covers progress and the summary but not
// warnings.
void print_pack_warnings(const PackResult& result)
{
    for (const std::string& warning : result.warnings)
        std::cerr << "zirven: warning: " << warning << '\n';
}

void print_pack_summary(const PackResult& result, const std::string& output)
{
    struct stat status {};
    // The size on disk includes the launcher's code. If the file cannot be examined, the blob's
    // size is shown instead, and the packing still counts as a success.
    std::uint64_t output_bytes = ::stat(output.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size)
                                                                      : result.blob_bytes;
    // The ratio is the blob's: a launcher's own code would swamp it for a
    // small application.
    std::cerr << "zirven: " << entries_text(result.entries) << ", " << result.stream_bytes
              << " bytes in, " << output_bytes << " bytes out, blob " << percent(result.blob_bytes, result.stream_bytes)
              << " of input: " << printable(output) << '\n';
}

// Prints a line for an entry as soon as the walk reaches it, so a damaged blob still shows what
// came before the damage. For a bundle it also gathers a file's bytes between entry and
// end_of_file and reads the glibc facts from them. It relies on entry coming before the content of
// that file, because entry resets the name and the buffer.
class Lister final : public EntryVisitor {
public:
    // A bundle's ELF files are read for its glibc facts; nothing is held otherwise.
    explicit Lister(bool bundle) : bundle_(bundle) {}

    void entry(const EntryInfo& info) override
    {
        // Links show "-" where files show their size, padded to the same width of 12, so the names
        // line up. A size of 1234 is preceded by eight spaces. Even a 20-digit size fits the
        // buffer: the text is then 29 characters long.
        char line[64];
        if (info.symlink) {
            std::snprintf(line, sizeof line, "link - %12s  ", "-");
            std::cout << line << printable(info.name) << " -> " << printable(info.target) << '\n';
        } else {
            std::snprintf(line, sizeof line, "file %c %12llu  ", info.executable ? 'x' : '-',
                          static_cast<unsigned long long>(info.size));
            std::cout << line << printable(info.name) << '\n';
        }
        // end_of_file gets no argument, so the name has to be remembered here. Without the clear,
        // the bytes of this file would be appended to those of the one before, and the ELF reader
        // would see the earlier file again.
        name_ = info.name;
        content_.clear();
    }
    void content(std::span<const std::byte> bytes) override
    {
        // Content may come in several pieces, so they are appended. The ELF readers need the file
        // as a whole, which means that listing a bundle takes memory for its largest file.
        if (bundle_)
            content_.insert(content_.end(), bytes.begin(), bytes.end());
    }
    // Each ELF file's glibc facts, one file held at a time.
    void end_of_file() override
    {
        if (!bundle_ || !is_elf(content_))
            return;
        // Release and oldest kernel are taken from the libc at this exact path in the bundle,
        // whereas the highest needed version is collected from the ELF files in general, this one
        // included.
        if (name_ == "lib/libc.so.6") {
            glibc_.release = glibc_release(content_);
            glibc_.oldest_kernel = abi_tag_kernel(content_);
        }
        try {
            // Keeps a running maximum over the files seen so far. The prefix leaves out names
            // without a version number, such as GLIBC_PRIVATE. Comparing as plain text would not
            // do: "GLIBC_2.4" sorts after "GLIBC_2.17".
            if (std::optional<DynamicFacts> facts = read_dynamic_facts(content_, in_quotes(name_)))
                for (const std::string& version : facts->version_needs)
                    if (version.rfind("GLIBC_2", 0) == 0 && version_less(glibc_.highest_needed, version))
                        glibc_.highest_needed = version;
        } catch (const Error&) {
            // A damaged object says nothing about the bundle's needs.
        }
    }
    // The bundle's glibc, when it carries one.
    std::optional<BundleGlibc> glibc() const
    {
        // The release is set from lib/libc.so.6 alone, so an empty one means that no usable libc
        // was seen. Versions needed by other files are then not reported, even if some were
        // collected.
        return glibc_.release.empty() ? std::nullopt : std::optional<BundleGlibc>(glibc_);
    }

private:
    bool bundle_;
    std::string name_;
    std::vector<std::byte> content_;
    BundleGlibc glibc_;
};

// Walks blob, read from file; a problem found names file.
BlobSummary walk_blob_named(std::span<const std::byte> blob, const std::string& file, EntryVisitor* visitor)
{
    // walk_blob is given bytes and knows no file name, so the name is put in front here. The
    // exception keeps its type, and callers can still tell a damaged blob from other errors.
    try {
        return walk_blob(blob, visitor);
    } catch (const BlobProblem& problem) {
        // The entries listed so far may still be buffered; flushing puts them before the error
        // message, which goes to another stream.
        std::cout.flush();
        throw BlobProblem(printable(file) + ": " + problem.what());
    }
}

// "extract to: <template> (<kind>)" for a launcher's settings.
void print_extract_to(const std::optional<LauncherSettings>& settings)
{
    // A launcher without settings and one whose template is empty both use the built-in default.
    // The kind printed below is derived from the template's text, so it also holds for a custom
    // one.
    const bool built_in = !settings || settings->extract_template.empty();
    const std::string templ = built_in ? DEFAULT_EXTRACT_TEMPLATE : settings->extract_template;
    std::cout << "extract to: " << printable(templ) << " ("
              << (built_in ? "built in, " : "")
              << (is_cached_template(templ) ? "cached: unpacked once, reused by later runs"
                                            : "a fresh directory per run, removed afterwards")
              << ")\n";
}

// A launcher refuses to start with privileges that the user who started it
// lacks (it would unpack and run as another user): one line when the file
// asks for them.
void print_privilege_bits(mode_t mode)
{
    // The mask 07777 drops the file type and keeps the special bits, which the octal text
    // therefore shows. A regular file with mode 0104755 has S_ISUID set and prints "setuid (mode
    // 4755)".
    const mode_t bits = mode & (S_ISUID | S_ISGID);
    if (bits == 0)
        return;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const char* which = bits == (S_ISUID | S_ISGID) ? "setuid and setgid" : bits == S_ISUID ? "setuid" : "setgid";
    std::cout << "privileges: " << which << " (mode " << octal
              << "): it does not start, since a launcher started with elevated privileges ends with status 2\n";
}

// Prints the entries during the walk and the totals after it, since entry count, sizes and glibc
// facts are known once the whole blob has been decoded. A problem in the blob ends the command
// with an exception before the totals.
void list_command(const std::string& file)
{
    const LoadedFile loaded = load_file(file);
    // A file without settings counts as having no flags, so the tests below need not ask again
    // whether settings exist.
    const std::uint8_t flags = loaded.settings ? loaded.settings->flags : 0;
    // The loader slots flag is what marks a bundle here. Without it the Lister holds no file
    // contents and the command stops before the glibc line.
    Lister lister((flags & SETTINGS_FLAG_LOADER_SLOTS) != 0);
    const BlobSummary summary = walk_blob_named(loaded.blob, file, &lister);
    std::cout << entries_text(summary.entries) << ", " << summary.decoded_bytes << " bytes decoded, " << summary.blob_bytes
              << " bytes of blob (" << percent(summary.blob_bytes, summary.decoded_bytes) << "), window "
              << human_bytes(summary.window_size) << ", checksum: " << (summary.checksum ? "yes" : "no") << '\n';
    // A bare blob has no launcher around it, so there is no machine, file mode or extraction
    // directory to describe.
    if (!loaded.packed)
        return;
    std::cout << "architecture: " << elf_machine_text(loaded.machine) << '\n';
    print_privilege_bits(loaded.mode);
    print_extract_to(loaded.settings);
    if ((flags & SETTINGS_FLAG_ARGV0_ENTRY) != 0)
        std::cout << "argv0: entry (the program's own path in the extraction directory)\n";
    // The order shows how the program is started: these fixed arguments come right after the
    // program, before those of the caller. Quoting keeps an argument with spaces recognisable as
    // one.
    if (loaded.settings && !loaded.settings->start_arguments.empty()) {
        std::cout << "start command: <program>";
        for (const std::string& argument : loaded.settings->start_arguments)
            std::cout << ' ' << in_quotes(argument);
        std::cout << " <arguments>\n";
    }
    if ((flags & SETTINGS_FLAG_LOADER_SLOTS) == 0)
        return;
    if (const std::optional<BundleGlibc> glibc = lister.glibc())
        std::cout << "bundled glibc " << glibc->release << ", needed up to " << glibc->highest_needed << ", kernel "
                  << glibc->oldest_kernel << " or newer\n";
}

// Walks the blob without a visitor, so it is decoded but nothing is listed. The OK line is reached
// when the walk returns normally; a problem leaves as an exception, and standard output then stays
// empty.
void verify_command(const std::string& file)
{
    const LoadedFile loaded = load_file(file);
    const BlobSummary summary = walk_blob_named(loaded.blob, file, nullptr);
    std::cout << printable(file) << ": OK, " << entries_text(summary.entries) << ", " << summary.decoded_bytes
              << " bytes decoded, "
              << (summary.checksum ? "checksum verified" : "no checksum (damage to the data is not detectable)")
              << '\n';
}

// Prints what clean removes, one line each, and its failures as errors.
class CleanPrinter final : public CleanListener {
public:
    // The flag changes the wording alone. Whether something is really removed is decided in clean,
    // which calls removed in a dry run too.
    explicit CleanPrinter(bool dry_run) : dry_run_(dry_run) {}
    void removed(const std::filesystem::path& directory) override
    {
        std::cout << (dry_run_ ? "would remove " : "removed ") << printable(directory.native()) << '\n';
    }
    void failed(const std::string& message) override
    {
        // Puts the removals reported so far before this error when both streams go to the same
        // terminal.
        std::cout.flush();
        report(message);
    }

private:
    bool dry_run_;
};

// The printer writes its lines while clean works, and the totals follow. One directory that could
// not be removed does not stop the others but makes the status 1: with 3 removed, 1 in use and 1
// failed, the line reads "3 removed, 1 in use and kept, 1 could not be removed".
int clean_command(const CleanOptions& options)
{
    CleanPrinter printer(options.dry_run);
    const CleanSummary summary = clean(options, printer);
    std::cout << summary.removed << (options.dry_run ? " to remove, " : " removed, ") << summary.in_use
              << " in use and kept";
    // Recently used copies are counted under an age limit alone, so without --unused-days the
    // number would be a meaningless 0.
    if (options.unused_days)
        std::cout << ", " << summary.recent << " used within " << *options.unused_days << " days and kept";
    if (summary.failed > 0)
        std::cout << ", " << summary.failed << " could not be removed";
    std::cout << '\n';
    return summary.failed > 0 ? EXIT_FAILED : 0;
}

// What pack_command writes: a complete launcher, or the blob alone. Bundles exist for the launcher
// only, and so does the check of the pack forms.
enum class PackInto { launcher, blob_file };

// The plan is the result of a dry run, so it goes to standard output, unlike the summary of a real
// packing. The glibc line is left out when the bundle has no glibc release to report.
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

// --program NAME without a slash, looked up in PATH as a shell would: the
// first executable regular file of that name. Throws Error when there is none.
std::string program_on_path(const std::string& name)
{
    // An unset PATH is replaced by a fixed list. A PATH that is set but empty is not: it holds one
    // empty entry, which stands for the working directory.
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // Takes one entry per round: "/a::/b" gives "/a", then "." for the empty entry, then "/b". On
    // the last entry colon is npos, so substr returns the rest and the loop ends after testing it.
    for (;;) {
        const std::size_t colon = directories.find(':');
        // An empty entry means the working directory, as for the shell.
        const std::string directory(directories.substr(0, colon));
        const std::filesystem::path candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
        struct stat status {};
        // stat follows symbolic links, so a link to a program counts. The test for a regular file
        // is needed because directories commonly carry the execute bit as well. A candidate that
        // fails moves the search on to the next entry.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string_view::npos)
            break;
        directories.remove_prefix(colon + 1);
    }
    throw Error("--program " + in_quotes(name) + ": no such program in PATH");
}

// Throws Error unless the pack command's arguments make one of its forms.
void check_pack_form(const PackArguments& arguments)
{
    // Covers the combinations that the parser's exclusions cannot express. It runs before a file
    // is read or written, so a wrong form leaves nothing behind.
    const bool bundling = !arguments.program.empty() || arguments.bundle;
    // This also catches --bundle without APPDIR, since --bundle cannot be combined with --program.
    if (arguments.program.empty() && (arguments.app_dir.empty() || arguments.main_path.empty()))
        throw UsageError("pack needs APPDIR and --main, or --program");
    if (!bundling && (!arguments.adds.empty() || arguments.dry_run || !arguments.argv0.empty()))
        throw UsageError("--add, --dry-run and --argv0 need --program or --bundle");
    if (!bundling && !arguments.root.empty())
        throw UsageError("--root needs --program or --bundle");
    // A dry run outside a bundle was refused above, so the one case that goes on without an output
    // is a bundle's plan.
    if (arguments.output.empty() && !arguments.dry_run)
        throw UsageError("--output is required");
}

// Carries out both pack and blob. The arguments are changed on the way: the checksum setting is
// derived from the flag, and a bare program name is replaced by its path.
void pack_command(PackArguments& arguments, PackInto into)
{
    arguments.options.compression.checksum = !arguments.no_checksum;
    if (into == PackInto::launcher)
        check_pack_form(arguments);
    warn_about(arguments.extract);
    // A program given with a slash is used as written. A bare name such as jq becomes the path
    // found, for instance /usr/bin/jq, before the bundle request is made.
    if (!arguments.program.empty() && arguments.program.find('/') == std::string::npos)
        arguments.program = program_on_path(arguments.program);
    if (into == PackInto::launcher && (!arguments.program.empty() || arguments.bundle)) {
        BundleRequest request{arguments.program, arguments.app_dir, arguments.main_path, arguments.adds,
                              arguments.root};
        Bundle bundle = collect_bundle(request, !arguments.dry_run);
        // Returns before pack_bundle, the step that writes the output. For that reason the output
        // may be empty here.
        if (arguments.dry_run) {
            print_bundle_plan(bundle);
            return;
        }
        // The last argument is true for both "entry" and an empty argv0, which makes "entry" the
        // default; "packed" alone turns it off.
        PackResult result = pack_bundle(bundle, arguments.output, arguments.templates,
                                        arguments.options, arguments.extract, arguments.argv0 != "packed");
        print_pack_warnings(result);
        if (!arguments.options.quiet)
            print_pack_summary(result, arguments.output);
        return;
    }
    // A plain application directory, without bundling. make_blob gets neither a template nor an
    // extraction choice, because those belong to the launcher that a later link puts around the
    // blob.
    PackResult result = into == PackInto::launcher
                            ? pack(arguments.app_dir, arguments.main_path, arguments.output,
                                   arguments.templates, arguments.options, arguments.extract)
                            : make_blob(arguments.app_dir, arguments.main_path, arguments.output, arguments.options);
    print_pack_warnings(result);
    if (!arguments.options.quiet)
        print_pack_summary(result, arguments.output);
}

// What the subcommands' options are parsed into.
struct CommandLine {
    // Two objects, because both parsers are registered on the same CommandLine: options of pack
    // and blob must not share fields, or the defaults and values of one could show up in the
    // other.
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
    // Plain text for the parser; copied into clean.directory when the command runs. Empty means
    // that no DIR was given, and clean then picks its default directory.
    std::string clean_dir;
    // 0 is a valid number of days, so this field alone cannot tell whether the option was given.
    // The clean command asks the parser for that and fills the optional in CleanOptions
    // accordingly.
    unsigned unused_days = 0;
    // -q of the commands that have no quiet setting of their own: their
    // standard output goes nowhere, errors still show.
    bool quiet = false;
};

// Takes the bytes written to it and keeps nothing: a quiet command's output.
class Discard final : public std::streambuf {
protected:
    // An end-of-file result would mean failure to the stream. not_eof gives another value even
    // when c is end-of-file itself; otherwise std::cout would turn bad and output_written would
    // report an error for a quiet command.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Claims the full count for the same reason: a smaller number would count as a failed write.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Records the wish and does nothing by itself: run_cli swaps the buffer of std::cout before the
// command runs. For pack and blob add_pack_options registers a -q of their own.
void add_quiet_flag(CLI::App* command, bool& quiet)
{
    command->add_flag("-q,--quiet", quiet, "Print nothing on standard output; errors still show");
}

// A subcommand and what running it does: its exit status.
struct Command {
    // The parser belongs to the CLI::App. run refers to the CommandLine that was given to
    // add_commands, so neither may go away before the command has finished.
    CLI::App* parser;
    std::function<int()> run;
};

// A command that succeeds unless it throws.
std::function<int()> status_zero(std::function<void()> run)
{
    // Adapts a function without a result to what Command::run expects. Commands that compute a
    // status of their own, such as clean, are stored without this wrapper.
    return [run = std::move(run)] {
        run();
        return 0;
    };
}

// The subcommands, in the order that --help lists them.
std::vector<Command> add_commands(CLI::App& app, CommandLine& line)
{
    // The option bindings and the functions below hold references to line and read it when they
    // are run, after parsing. The caller must therefore keep line alive and in place for as long
    // as it uses the commands.
    std::vector<Command> commands;

    CLI::App* pack_parser =
        app.add_subcommand("pack", "Pack APPDIR into a launcher that unpacks it and runs the --main file; "
                                   "arguments after '--' are given to it before the caller's, {BUNDLE} in them "
                                   "standing for the directory it runs from");
    add_pack_options(pack_parser, line.pack, "Launcher to write (required, but with --dry-run)", PackForms::app_dir_or_program);
    add_extract_options(pack_parser, line.pack.extract);
    add_template_options(pack_parser, line.pack.templates,
                         "Machine the output starts on, for a --main that is no ELF program (default: x86_64); "
                         "an ELF main's own machine chooses the launcher, and --arch may only repeat it");
    pack_parser->footer("Examples:\n"
                        "  zirven pack build/app --main bin/server -o server\n"
                        "  zirven pack --program jq -o jq --cache\n"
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
    add_extract_options(link_parser, line.link_extract);
    add_template_options(link_parser, line.link_templates,
                         "Machine the output starts on (default: x86_64, or the --template's own)");
    link_parser->footer("Examples:\n"
                        "  zirven verify server.blob && zirven link server.blob -o server\n"
                        "  zirven link server.blob -o server-arm --arch aarch64 --cache");
    // The template warning comes before link does its work, so it is shown even if linking then
    // fails. pack_command keeps the same order.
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
    // Reads the file whole and writes its entries out, with no output on success. Launchers and
    // bare blobs go the same way, since load_file gives the blob in both cases.
    commands.push_back({extract_parser, status_zero([&line] {
                            const LoadedFile loaded = load_file(line.extract_file);
                            extract_blob(loaded.blob, line.extract_dir);
                        })});

    CLI::App* clean_parser = app.add_subcommand(
        "clean", "Remove extraction directories left behind by launchers that were killed, or cached copies");
    clean_parser->add_option("DIR", line.clean_dir,
                             "Directory to look in (default: $TMPDIR or /tmp; with --cache the zirven cache "
                             "directory, $XDG_CACHE_HOME/zirven or ~/.cache/zirven)");
    CLI::Option* cache = clean_parser->add_flag(
        "--cache", line.clean.cache,
        "Remove cached copies (and staging directories of dead launchers) instead of per-run directories");
    // needs makes the option without --cache a parse error. Per-run directories have no age limit,
    // so it would have no effect there.
    clean_parser
        ->add_option("--unused-days", line.unused_days,
                     "With --cache: only copies neither modified nor accessed for N days")
        ->check(CLI::Range(0u, 36500u).description(""))
        ->type_name("N")
        ->needs(cache);
    clean_parser->add_flag("-n,--dry-run", line.clean.dry_run, "Show what would be removed; remove nothing");
    add_quiet_flag(clean_parser, line.quiet);
    // The paragraph alone passes through wrap, which fits it to the width of the help; the
    // examples are appended afterwards and keep their line breaks.
    clean_parser->footer(wrap("Never removes a directory in use: one whose launcher is alive, or below which a "
                              "process of this user has its program, working directory, a mapped file or an open "
                              "file.",
                              help_width(), 0) +
                         "\n\nExamples:\n"
                         "  zirven clean\n"
                         "  zirven clean --cache --unused-days 30 -n");
    // Completes CleanOptions from the plain values at run time. unused_days is set when the option
    // was really given, so "--unused-days 0" differs from leaving it out: the first prints a count
    // of recently used copies, the second none.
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
    // Other commands keep their "--" for the parser to handle. The word pack must come first on
    // the line for the split to happen.
    if (argc < 2 || std::string_view(argv[1]) != "pack")
        return {};
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--")
            continue;
        // Copies the tail before argc is cut to the position of "--". For "zirven pack --program
        // node -o web -- x y" argc falls from 9 to 6 and the result is x and y. A second "--"
        // further on is an ordinary argument of the program.
        std::vector<std::string> arguments(argv + i + 1, argv + argc);
        argc = i;
        return arguments;
    }
    return {};
}

// The number of single-character edits from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    // One row of the usual table is enough: after round i, row[j] is the number of edits from the
    // first i characters of a to the first j of b. At the start that is j, the insertions needed
    // to build b from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the value of the previous row one column to the left, which the assignment to
        // row[0], and later those to row[j], overwrite.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three ways to get here: drop a character of a, insert one of b, or match or
            // replace the pair. For "ab" and "b" the row goes from 0 1 to 1 1 and then 2 1, so the
            // distance is 1. Two swapped letters count as 2 edits.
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
    // The empty filter asks for all subcommands; a call without an argument would return the
    // parsed ones. The comparison is strict, so a name at most 2 edits away is suggested: "lsit"
    // leads to list. Among equally close names the first registered wins.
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
    // Also called after a failed parse, when it is possible that no subcommand was recognised; the
    // general help is the fallback for that.
    for (const Command& command : commands)
        if (command.parser->parsed())
            return " (see zirven " + command.parser->get_name() + " --help)";
    return " (see zirven --help)";
}

// "zirven X.Y.Z", then each machine's template launcher as packing would
// find it.
std::string version_text()
{
    std::string text = "zirven " + std::string(zirven_version());
    for (Machine machine : {Machine::x86_64, Machine::aarch64}) {
        text += "\ntemplate for " + std::string(machine_name(machine)) + ": ";
        // Caught separately for each machine, so a missing template for one neither hides the
        // other nor makes --version fail.
        try {
            text += printable(find_template_launcher(configured_template_candidates(machine)).native());
        } catch (const Error&) {
            text += "none installed";
        }
    }
    return text;
}

// A command's output that could not be written (a full disk, a closed pipe)
// is a failure, not a success with nothing to show.
bool output_written()
{
    // Output may sit in a buffer until the flush, so a full disk can first show here. ferror and
    // good also catch a write that failed earlier, which a successful flush would hide.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good())
        return true;
    // The failure may have happened long before, with errno no longer set; EIO then stands in, so
    // the message does not end in "Success".
    report(std::string("cannot write the output: ") + std::strerror(errno != 0 ? errno : EIO));
    return false;
}

} // namespace

// The order matters: commands are registered first, then the start arguments are cut off, the
// command word is checked, the line is parsed, and the command is run. app, line and help_topic
// live to the end because parsers and functions refer to them.
int run_cli(int argc, char** argv)
{
    CLI::App app{"zirven: makes self-extracting launchers for Linux on x86-64 and aarch64", "zirven"};
    app.formatter(std::make_shared<HelpFormatter>(help_width()));
    // Passed as a function, so the search for installed templates takes place when the version is
    // asked for and not on each start.
    app.set_version_flag("-V,--version", version_text);
    app.require_subcommand(1);
    app.footer("'zirven help COMMAND' or 'zirven COMMAND --help' describes a command.");
    CommandLine line;
    std::vector<Command> commands = add_commands(app, line);
    // Changes argc, so it has to come before the check of the command word and before app.parse,
    // both of which use the shortened count.
    line.pack.options.start_arguments = take_start_arguments(argc, argv);

    // Registered here rather than in add_commands because its function needs app itself, to print
    // its help and to search its subcommands.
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
                            // A topic that matches no command is treated like a mistyped command:
                            // the same message with a suggestion, and the status of a usage error.
                            report(unknown_command(app, help_topic));
                            return EXIT_USAGE;
                        }});

    // Hidden: what the build installs as the bash completion.
    CLI::App* completion_parser = app.add_subcommand("completion", "Print the bash completion script")->group("");
    // Preset, so "zirven completion" works without an argument; bash is the single value that the
    // check accepts.
    std::string shell = "bash";
    completion_parser->add_option("SHELL", shell, "Only bash")->check(CLI::IsMember({"bash"}).description("").name(""));
    commands.push_back({completion_parser, [&app] {
                            std::cout << bash_completion(app);
                            return 0;
                        }});

    // Checked ahead of the parser so that a mistyped command gets a suggestion. A line that begins
    // with an option, such as -V, or has no words at all is left to the parser.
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
        // CLI11 reports requests for help or the version as exceptions derived from ParseError, so
        // these handlers must stand before the one for ParseError. exit prints the text and
        // returns status 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        report(std::string(e.what()) + help_pointer(commands));
        return EXIT_USAGE;
    }

    // Most parsers have no --template, and count throws for an option it does not know; the null
    // test in front prevents that. The note goes to standard error, so -q does not hide it.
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
    // Set by the -q of commands registered through add_quiet_flag. The swap comes after the
    // original buffer was saved in restore, and std::cerr is left alone, so errors still show.
    if (line.quiet)
        std::cout.rdbuf(&discard);

    int status = 0;
    try {
        // Exactly one was parsed: require_subcommand(1).
        for (const Command& command : commands)
            if (command.parser->parsed())
                status = command.run();
    } catch (const UsageError& e) {
        // Sends out what the command printed before it failed, so that the error message comes
        // last.
        std::cout.flush();
        // Arguments that parsed but do not fit together end here and, like parse errors, get the
        // pointer to the help. For a pack without an output it names "zirven pack --help".
        report(e.what() + help_pointer(commands));
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cout.flush();
        report(e.what());
        return EXIT_FAILED;
    }
    // The command's own status, such as the 1 of a clean with failures, counts once its output has
    // been written. Otherwise a full disk would pass as success.
    return output_written() ? status : EXIT_FAILED;
}

} // namespace zirven
