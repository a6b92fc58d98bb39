#include "zirven/pack/pack.hpp"

#include "zirven/archive/blob.hpp"
#include "zirven/archive/entry_stream.hpp"
#include "zirven/system/error.hpp"
#include "zirven/archive/extract_template.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/format.h"
#include "zirven/elf/launcher_image.hpp"
#include "zirven/bundle/library_search.hpp"
#include "zirven/pack/progress.hpp"
#include "zirven/system/pending_output.hpp"
#include "zirven/system/posix_io.hpp"
#include "zirven/archive/zstd_frame.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The entry stream's length as the files are now, for the progress total.
std::uint64_t expected_stream_bytes(const std::vector<AppEntry>& entries)
{
    std::uint64_t total = 1;  // the terminator
    for (const AppEntry& entry : entries) {
        total += entry.name.size() + 2;  // NUL and flags
        if (entry.kind == AppEntry::Kind::symlink) {
            total += entry.link_target.size() + 1;
        } else {
            struct stat status {};
            total += ENTRY_SIZE_FIELD;
            if (::lstat(entry.source.c_str(), &status) == 0)
                total += static_cast<std::uint64_t>(status.st_size);
        }
    }
    return total;
}

// The entries of app_dir, checked and whose main program main_path
// resolved to main_name, for an output at output, which is left out of
// them.
std::vector<AppEntry> collect_for_output(const fs::path& app_dir, const std::string& main_path,
                                         const std::string& main_name, const fs::path& output,
                                         const PendingOutput& out, const PackOptions& options)
{
    if (options.step)
        options.step("reading the application directory " + in_quotes(app_dir));
    std::vector<FileIdentity> excluded{out.temp_identity()};
    // An earlier output inside the application directory is about to be
    // replaced: packing it would nest launchers build after build.
    struct stat status {};
    if (::lstat(output.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        excluded.push_back({status.st_dev, status.st_ino});
    if (::lstat((app_dir / main_name).c_str(), &status) == 0 &&
        std::find(excluded.begin(), excluded.end(), FileIdentity{status.st_dev, status.st_ino}) != excluded.end())
        throw Error("--main " + in_quotes(main_path) + " is the output file itself");
    return collect_app_entries(app_dir, main_name, excluded, options.entry_excludes);
}

// Throws Error unless extract can be written for a launcher at output: a
// bad template, or an output name that --cache cannot use.
void check_extract_choice(const ExtractChoice& extract, const fs::path& output)
{
    if (extract.cache && !extract.extract_to.empty())
        throw UsageError("--cache and --extract-to exclude each other");
    if (extract.per_run && extract.wanted())
        throw UsageError(std::string("--per-run excludes ") + (extract.cache ? "--cache" : "--extract-to"));
    if (!extract.extract_to.empty())
        if (std::optional<std::string> fault = extract_template_fault(extract.extract_to))
            throw UsageError("--extract-to: " + *fault);
    if (extract.cache) {
        const std::string name = output.filename().string();
        if (name.empty() || name == "." || name == "..")
            throw UsageError("--cache: the output " + in_quotes(output) + " has no file name to name the cache after");
    }
}

// The settings for a launcher at output whose first entry is main_name and
// whose blob has the given digest; all zero when nothing asks for any.
LauncherSettings settings_for(const ExtractChoice& extract, const fs::path& output, const std::string& main_name,
                              std::uint64_t digest, std::uint8_t flags = 0, const PackOptions& options = {})
{
    LauncherSettings settings;
    settings.flags = flags;
    settings.start_arguments = options.start_arguments;
    settings.environment = options.environment;
    settings.filled_entries = options.filled_entries;
    if (extract.wanted() || flags != 0)
        settings.main_name = main_name;
    if (extract.wanted()) {
        settings.extract_template =
            extract.cache ? cache_template(output.filename().string(), digest) : extract.extract_to;
        settings.digest = digest;
    }
    return settings;
}

// Throws Error unless the file at path is framed as a blob: the magic first
// and a trailer that gives the length before it. A file that is none (a
// program, a script) would make a launcher that fails at every start. The
// framing only: link embeds the frame unchecked, verify checks it.
void check_blob_framing(const fs::path& path, const fs::path& shown)
{
    struct stat status {};
    const Fd fd = open_regular_file(path, "blob " + in_quotes(shown), status);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::array<std::byte, sizeof BLOB_MAGIC> head{};
    std::array<std::byte, BLOB_TRAILER_SIZE> trailer{};
    const bool read = size >= head.size() + trailer.size() &&
                      read_some_at(fd.get(), head, 0) == static_cast<ssize_t>(head.size()) &&
                      read_some_at(fd.get(), trailer, size - trailer.size()) == static_cast<ssize_t>(trailer.size());
    if (!read || blob_framing_fault(head, trailer, size))
        throw Error("blob " + in_quotes(shown) +
                    " is not a blob (no blob header, or a trailer that does not give its length); "
                    "'zirven blob' makes one");
}

// The template launcher that a packed file is made from, and what chose it.
struct ChosenTemplate {
    fs::path path;
    std::optional<Machine> machine;  // what the main program or --arch asks for; nothing: any
    std::optional<Machine> arch;
    std::string main_path;  // for the message when the template is of another machine
};

// The template for the main program at main_file (named main_path on the
// command line), as templates asks.
ChosenTemplate choose_template(const TemplateChoice& templates, const fs::path& main_file, const std::string& main_path)
{
    // An aarch64 program in an x86-64 launcher would start nowhere: the
    // launcher follows the program's machine.
    const std::optional<Machine> machine = machine_for_main(main_file, main_path, templates.arch);
    return {find_template_launcher(templates.candidates(machine)), machine, templates.arch, main_path};
}

// Throws Error unless the template that launcher was made from runs on the
// machine that the main program or --arch asks for (nothing: any).
void check_template_machine(const LauncherWriter& launcher, const fs::path& template_path,
                            std::optional<Machine> machine, const std::optional<Machine>& arch,
                            const std::string& main_path)
{
    if (!machine || launcher.machine() == *machine)
        return;
    const std::string wanted(machine_name(*machine));
    throw Error("launcher template " + in_quotes(template_path) + " is for " +
                std::string(machine_name(launcher.machine())) + ", but " +
                (arch ? "--arch is " + wanted : "--main " + in_quotes(main_path) + " is an " + wanted + " program"));
}


// A line for each file of entries whose rights a packed file cannot carry:
// the launcher unpacks files without set-user-ID, set-group-ID and file
// capabilities, and refuses to run with elevated privileges itself.
std::vector<std::string> lost_privileges(const std::vector<AppEntry>& entries)
{
    std::vector<std::string> warnings;
    for (const AppEntry& entry : entries) {
        if (entry.kind != AppEntry::Kind::file)
            continue;
        struct stat status {};
        if (::stat(entry.source.c_str(), &status) != 0)
            continue;
        std::string what;
        if ((status.st_mode & S_ISUID) != 0)
            what = "set-user-ID";
        else if ((status.st_mode & S_ISGID) != 0)
            what = "set-group-ID";
        else if (::getxattr(entry.source.c_str(), "security.capability", nullptr, 0) >= 0)
            what = "given file capabilities";
        if (!what.empty())
            warnings.push_back(in_quotes(entry.name) + " is " + what +
                               " on disk; a packed file does not carry that, and runs it with the caller's rights");
    }
    return warnings;
}

// What the ELF files of a plain pack ask of the machine that runs them.
struct MachineNeeds {
    std::vector<std::string> warnings;
    std::string glibc_needed;  // "GLIBC_2.34"; empty: none
    std::string glibc_needed_by;
};

// A line for each library that an ELF program or library of this machine
// among entries needs and that the loader would find neither in the
// application directory (through the object's rpath, or the main
// program's) nor on this machine: the packed file would fail to start, or
// fail later, wherever it runs. A library that this machine has is taken
// to be the machine's part, as libc is.
// The glibc needed is the newest version any ELF object of either machine
// asks for.
MachineNeeds machine_needs(const std::vector<AppEntry>& entries)
{
    MachineNeeds needs;
    std::vector<std::string>& warnings = needs.warnings;
    const MachineProfile& machine = machine_profile(this_machine());
    LibrarySearch search(SearchRoot("/"), machine);
    std::vector<std::pair<const AppEntry*, DynamicFacts>> objects;
    for (const AppEntry& entry : entries) {
        if (entry.kind != AppEntry::Kind::file)
            continue;
        try {
            // Only an ELF object is read whole: its header says so, and a
            // large data file is not read a second time.
            if (!elf_machine_of_file(entry.source))
                continue;
            std::vector<std::byte> bytes = read_whole_file(entry.source, "", FileKinds::regular_only);
            std::optional<DynamicFacts> facts = read_dynamic_facts(bytes, in_quotes(entry.name));
            if (!facts)
                continue;
            BundleGlibc glibc{{}, needs.glibc_needed, {}};
            glibc.add_versions_needed(*facts);
            if (glibc.highest_needed != needs.glibc_needed) {
                needs.glibc_needed = glibc.highest_needed;
                needs.glibc_needed_by = entry.name;
            }
            if (facts->machine == machine.e_machine)
                objects.emplace_back(&entry, std::move(*facts));
        } catch (const Error&) {
            // A file that cannot be read as ELF is packed as data.
        }
    }
    const DynamicFacts* main = !objects.empty() && objects.front().first == &entries.front() ? &objects.front().second
                                                                                             : nullptr;
    for (const auto& [entry, facts] : objects) {
        std::vector<SearchObject> chain{{entry->name, &facts, entry->source.parent_path()}};
        if (main != nullptr && main != &facts)
            chain.push_back({entries.front().name, main, entries.front().source.parent_path()});
        for (const std::string& needed : facts.needed)
            if (!search.find(needed, chain))
                warnings.push_back(in_quotes(entry->name) + " needs " + needed +
                                   ", which neither the application directory (through an rpath) nor this machine "
                                   "has; pack with --bundle, or put it beside the program with an rpath");
    }
    return needs;
}

void add_machine_needs(const std::vector<AppEntry>& entries, PackResult& result)
{
    MachineNeeds needs = machine_needs(entries);
    result.warnings.insert(result.warnings.end(), needs.warnings.begin(), needs.warnings.end());
    result.glibc_needed = std::move(needs.glibc_needed);
    result.glibc_needed_by = std::move(needs.glibc_needed_by);
}

// entries as a launcher at out's temporary file, made from chosen, with the
// settings of extract and flags; out is committed.
PackResult write_launcher(const std::vector<AppEntry>& entries, const fs::path& output, PendingOutput& out,
                          const ChosenTemplate& chosen, const PackOptions& options, const ExtractChoice& extract,
                          std::uint8_t flags)
{
    // The blob goes straight into its place in the launcher.
    LauncherWriter launcher(chosen.path, out.temp_path());
    check_template_machine(launcher, chosen.path, chosen.machine, chosen.arch, chosen.main_path);
    PackResult result = write_app_blob(entries, launcher, options);
    // The cached template names the blob's digest, known only now; the
    // settings lie before the payload and are written with the headers.
    launcher.set_settings(settings_for(extract, output, entries.front().name, launcher.blob_digest(), flags, options));
    launcher.finish();
    out.commit();
    result.warnings = lost_privileges(entries);
    if ((flags & SETTINGS_FLAG_LOADER_SLOTS) == 0)
        add_machine_needs(entries, result);
    return result;
}

} // namespace

PackResult write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out, const PackOptions& options)
{
    if (options.step)
        options.step("compressing " + entries_text(entries.size()) + " at level " +
                     std::to_string(options.compression.level) + ", window 2^" +
                     std::to_string(options.compression.window_log));
    Progress progress(expected_stream_bytes(entries), Progress::wanted(options.quiet));
    BlobWriter blob(out);
    ZstdFrameWriter frame(blob, options.compression);
    ProgressSink counted(frame, progress);
    EntryStreamWriter stream(counted);
    for (const AppEntry& entry : entries) {
        if (entry.kind == AppEntry::Kind::symlink)
            stream.add_symlink(entry.name, entry.link_target);
        else
            stream.add_file_from_disk(entry.name, entry.source);
    }
    stream.finish();
    frame.finish();
    blob.finish();
    progress.finish();
    return {entries.size(), counted.count(), blob.size() + BLOB_TRAILER_SIZE, {}, {}, {}};
}

AppDirPlan plan_app_dir(const fs::path& app_dir, const std::string& main_path, const EntryExcludes& excludes)
{
    const std::string main_name = resolve_main(app_dir, main_path);
    AppDirPlan plan;
    plan.entries = collect_app_entries(app_dir, main_name, {}, excludes, &plan.left_out);
    return plan;
}

PackResult pack(const fs::path& app_dir, const std::string& main_path, const fs::path& output,
                const TemplateChoice& templates, const PackOptions& options, const ExtractChoice& extract)
{
    check_extract_choice(extract, output);
    const std::string main_name = resolve_main(app_dir, main_path);
    const ChosenTemplate chosen = choose_template(templates, app_dir / main_name, main_path);
    // Created first: an output that cannot be written fails before the
    // (slow) compression rather than after it.
    PendingOutput out(output);
    std::vector<AppEntry> entries = collect_for_output(app_dir, main_path, main_name, output, out, options);
    return write_launcher(entries, output, out, chosen, options, extract, 0);
}

PackResult pack_bundle(const Bundle& bundle, const fs::path& output, const TemplateChoice& templates,
                       const PackOptions& options, const ExtractChoice& extract, bool argv0_entry)
{
    check_extract_choice(extract, output);
    const AppEntry& main = bundle.entries().front();
    const ChosenTemplate chosen = choose_template(templates, main.source, main.name);
    PendingOutput out(output);
    std::uint8_t flags = 0;
    if (argv0_entry)
        flags |= SETTINGS_FLAG_ARGV0_ENTRY;
    if (bundle.carries_gconv())
        flags |= SETTINGS_FLAG_GCONV;
    for (const AppEntry& entry : bundle.entries())
        if (entry.loader_slot)
            flags |= SETTINGS_FLAG_LOADER_SLOTS;
    PackOptions with_start = options;
    with_start.start_arguments.insert(with_start.start_arguments.begin(), bundle.start_arguments().begin(),
                                      bundle.start_arguments().end());
    with_start.environment = bundle.environment();
    with_start.filled_entries = bundle.filled_entries();
    PackResult result = write_launcher(bundle.entries(), output, out, chosen, with_start, extract, flags);
    result.warnings.insert(result.warnings.begin(), bundle.notes().begin(), bundle.notes().end());
    return result;
}

PackResult make_blob(const fs::path& app_dir, const std::string& main_path, const fs::path& output,
                     const PackOptions& options)
{
    const std::string main_name = resolve_main(app_dir, main_path);
    PendingOutput out(output);
    std::vector<AppEntry> entries = collect_for_output(app_dir, main_path, main_name, output, out, options);
    // FileSink makes its file afresh; the placeholder only reserved the name.
    ::unlink(out.temp_path().c_str());
    FileSink sink(out.temp_path());
    PackResult result = write_app_blob(entries, sink, options);
    sink.close();
    out.commit();
    result.warnings = lost_privileges(entries);
    add_machine_needs(entries, result);
    // A blob is data, not a program.
    if (::chmod(output.c_str(), 0666 & ~current_umask()) != 0)
        throw_system_error("cannot set the mode of " + in_quotes(output), errno);
    return result;
}

void link(const fs::path& blob, const fs::path& output, const TemplateChoice& templates,
          const ExtractChoice& extract)
{
    check_extract_choice(extract, output);
    const fs::path template_path = find_template_launcher(templates.candidates(templates.arch));
    fs::path absolute = fs::absolute(blob);
    {
        // Before anything is made: a FIFO or a device is refused, never waited on.
        struct stat status {};
        open_regular_file(absolute, "blob " + in_quotes(blob), status);
    }
    // With settings, the blob is read once: the name written into them and
    // the bytes embedded come from the same copy.
    std::vector<std::byte> bytes;
    std::string main_name;
    if (extract.wanted()) {
        bytes = read_whole_file(absolute, "blob", FileKinds::regular_only);
        try {
            main_name = first_entry_name(bytes);
        } catch (const BlobProblem& problem) {
            throw Error("cannot read the first entry's name, which --extract-to and --cache need, from blob " +
                        in_quotes(blob) + ": " + problem.what());
        }
    }

    PendingOutput out(output);
    LauncherWriter launcher(template_path, out.temp_path());
    check_template_machine(launcher, template_path, templates.arch, templates.arch, "");
    check_blob_framing(absolute, blob);
    if (extract.wanted())
        launcher.write(bytes);
    else
        launcher.write_file(absolute);
    launcher.set_settings(settings_for(extract, output, main_name, launcher.blob_digest()));
    launcher.finish();
    out.commit();
}

} // namespace zirven
