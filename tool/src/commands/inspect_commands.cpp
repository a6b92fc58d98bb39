#include "zirven/commands/inspect_commands.hpp"

#include "zirven/archive/blob.hpp"
#include "zirven/bundle/bundle.hpp"
#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/system/error.hpp"
#include "zirven/archive/extract_template.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/elf/packed_file.hpp"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <vector>

namespace zirven {

namespace {

class Lister final : public EntryVisitor {
public:
    // A bundle's ELF files are read for its glibc facts; nothing is held otherwise.
    explicit Lister(bool bundle) : bundle_(bundle) {}

    // A bundle's file is shown once its content is read, with what the
    // bundling changed in it.
    void entry(const EntryInfo& info) override
    {
        char line[64];
        if (info.symlink) {
            std::snprintf(line, sizeof line, "link - %12s  ", "-");
            std::cout << line << printable(info.name) << " -> " << printable(info.target) << '\n';
            return;
        }
        std::snprintf(line, sizeof line, "file %c %12llu  ", info.executable ? 'x' : '-',
                      static_cast<unsigned long long>(info.size));
        line_ = line + printable(info.name);
        name_ = info.name;
        content_.clear();
        if (!bundle_)
            std::cout << line_ << '\n';
    }
    void content(std::span<const std::byte> bytes) override
    {
        if (bundle_)
            content_.insert(content_.end(), bytes.begin(), bytes.end());
    }
    // Each ELF file's glibc facts, one file held at a time.
    void end_of_file() override
    {
        if (!bundle_)
            return;
        if (!is_elf(content_)) {
            std::cout << line_ << '\n';
            return;
        }
        const std::vector<std::string> changes = bundle_rewrites(name_, content_);
        std::cout << line_;
        for (std::size_t i = 0; i < changes.size(); ++i)
            std::cout << (i == 0 ? "  (rewritten: " : ", ") << changes[i] << (i + 1 == changes.size() ? ")" : "");
        std::cout << '\n';
        if (name_ == BundleGlibc::libc_name())
            glibc_.read_libc(content_);
        if (std::filesystem::path(name_).filename().string().rfind("ld-musl-", 0) == 0)
            musl_loader_ = name_;
        try {
            if (std::optional<DynamicFacts> facts = read_dynamic_facts(content_, in_quotes(name_)))
                glibc_.add_versions_needed(*facts);
        } catch (const Error&) {
            // A damaged object says nothing about the bundle's needs.
        }
    }
    // The bundle's glibc, when it carries one.
    std::optional<BundleGlibc> glibc() const
    {
        return glibc_.release.empty() ? std::nullopt : std::optional<BundleGlibc>(glibc_);
    }
    // The bundle's musl loader (which is its libc), when it carries one.
    const std::string& musl_loader() const { return musl_loader_; }

private:
    bool bundle_;
    std::string line_;
    std::string name_;
    std::vector<std::byte> content_;
    BundleGlibc glibc_;
    std::string musl_loader_;
};

// Walks blob, read from file; a problem found names file.
BlobSummary walk_blob_named(std::span<const std::byte> blob, const std::string& file, EntryVisitor* visitor)
{
    try {
        return walk_blob(blob, visitor);
    } catch (const BlobProblem& problem) {
        std::cout.flush();
        throw BlobProblem(printable(file) + ": " + problem.what());
    }
}

// "extract to: <template> (<kind>)" for a launcher's settings.
void print_extract_to(const std::optional<LauncherSettings>& settings)
{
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
    const mode_t bits = mode & (S_ISUID | S_ISGID);
    if (bits == 0)
        return;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const char* which = bits == (S_ISUID | S_ISGID) ? "setuid and setgid" : bits == S_ISUID ? "setuid" : "setgid";
    std::cout << "privileges: " << which << " (mode " << octal
              << "): it does not start, since a launcher started with elevated privileges ends with status 2\n";
}

} // namespace

void list_command(const std::string& file)
{
    const LoadedFile loaded = load_file(file);
    const std::uint8_t flags = loaded.settings ? loaded.settings->flags : 0;
    Lister lister((flags & SETTINGS_FLAG_LOADER_SLOTS) != 0);
    const BlobSummary summary = walk_blob_named(loaded.blob, file, &lister);
    std::cout << entries_text(summary.entries) << ", " << summary.decoded_bytes << " bytes decoded, " << summary.blob_bytes
              << " bytes of blob (" << percent(summary.blob_bytes, summary.decoded_bytes) << "), window "
              << human_bytes(summary.window_size) << ", checksum: " << (summary.checksum ? "yes" : "no") << '\n';
    if (!loaded.packed)
        return;
    std::cout << "architecture: " << elf_machine_text(loaded.machine) << '\n';
    print_privilege_bits(loaded.mode);
    print_extract_to(loaded.settings);
    if ((flags & SETTINGS_FLAG_ARGV0_ENTRY) != 0)
        std::cout << "argv0: entry (the program's own path in the extraction directory)\n";
    if (loaded.settings && !loaded.settings->start_arguments.empty()) {
        std::cout << "start command: <program>";
        for (const std::string& argument : loaded.settings->start_arguments)
            std::cout << ' ' << in_quotes(argument);
        std::cout << " <arguments>\n";
    }
    if (loaded.settings) {
        for (const std::string& assignment : loaded.settings->environment)
            std::cout << "environment: " << in_quotes(assignment) << '\n';
        for (const std::string& text : loaded.settings->filled_entries)
            if (const char* name = filled_entry_name(text.c_str()))
                std::cout << "filled as unpacked: " << in_quotes(name) << " ("
                          << (text[0] == FILL_XML ? "XML" : "quoted strings") << ")\n";
        if (loaded.settings->fault != SETTINGS_SOUND)
            std::cout << "settings: damaged (" << settings_fault_text(loaded.settings->fault)
                      << "): the launcher refuses to run\n";
    }
    if ((flags & SETTINGS_FLAG_LOADER_SLOTS) == 0)
        return;
    if (const std::optional<BundleGlibc> glibc = lister.glibc()) {
        std::cout << "C library: glibc\n";
        std::cout << "bundled glibc " << glibc->release << ", needed up to " << glibc->highest_needed << ", kernel "
                  << glibc->oldest_kernel << " or newer\n";
    } else if (!lister.musl_loader().empty()) {
        std::cout << "C library: musl (" << printable(lister.musl_loader()) << ", its loader and libc)\n";
    }
}

namespace {

// The launcher takes a filled entry whole and refuses one over
// FILLED_FILE_MAX bytes as damaged data: so does verify.
class FilledSizes final : public EntryVisitor {
public:
    FilledSizes(const std::vector<std::string>& filled, const std::string& file) : file_(file)
    {
        for (const std::string& text : filled)
            if (const char* name = filled_entry_name(text.c_str()))
                names_.push_back(name);
    }
    void entry(const EntryInfo& info) override
    {
        if (!info.symlink && info.size > FILLED_FILE_MAX &&
            std::find(names_.begin(), names_.end(), info.name) != names_.end())
            throw BlobProblem(printable(file_) + ": entry " + in_quotes(info.name) +
                              " is filled as it is unpacked but longer than " + std::to_string(FILLED_FILE_MAX) +
                              " bytes, which the launcher refuses");
    }
    void content(std::span<const std::byte>) override {}
    void end_of_file() override {}

private:
    std::vector<std::string> names_;
    const std::string& file_;
};

} // namespace

void verify_command(const std::string& file)
{
    const LoadedFile loaded = load_file(file);
    // The launcher refuses damaged settings before it writes anything.
    if (loaded.settings && loaded.settings->fault != SETTINGS_SOUND)
        throw BlobProblem(printable(file) + ": the launcher's settings are damaged: " +
                          settings_fault_text(loaded.settings->fault));
    FilledSizes filled(loaded.settings ? loaded.settings->filled_entries : std::vector<std::string>{}, file);
    const BlobSummary summary = walk_blob_named(loaded.blob, file, &filled);
    std::cout << printable(file) << ": OK, " << entries_text(summary.entries) << ", " << summary.decoded_bytes
              << " bytes decoded, "
              << (summary.checksum ? "checksum verified" : "no checksum (damage to the data is not detectable)")
              << '\n';
}

} // namespace zirven
