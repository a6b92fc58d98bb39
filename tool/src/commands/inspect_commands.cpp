/*
 * Loads a packed file, a bundle or a bare blob, then either lists what it holds or checks it for
 * damage, as text or as JSON. Both commands pass the blob to a walk that hands its entries one
 * after another to a visitor. Listing gathers facts during the walk and prints them after it has
 * ended, so a blob that fails midway gives no partial listing. Damaged launcher settings are a
 * line in a listing but a failure when verifying. Whether a file counts as a bundle comes from a
 * flag in its settings, and it must be known before the walk, because the visitor reads bundles
 * differently.
 */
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
#include "zirven/commands/json.hpp"
#include "zirven/pack/pack.hpp"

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

// One entry as list shows it.
struct ListedEntry {
    EntryInfo info;
    std::vector<std::string> rewrites;  // what bundling changed in it
};

// A redirected path of a bundle: carried at the same path inside it.
struct CarriedTree {
    std::string path;
    bool fallback = false;  // led into the bundle only where the machine has nothing there
};

// Collects the facts for a listing while the blob is walked. content_ and holding_ describe the
// entry at entries_.back(), so entry() has to come before content() and end_of_file() for the same
// file. The accessors are complete only after the walk has ended.
class Lister final : public EntryVisitor {
public:
    // A bundle's ELF files are read for what bundling changed in them; every
    // ELF file for the glibc it asks for. Nothing else is held.
    explicit Lister(bool bundle) : bundle_(bundle) {}

    void entry(const EntryInfo& info) override
    {
        entries_.push_back({info, {}});
        content_.clear();
        // A symbolic link has no bytes to examine. With holding_ false, the other two callbacks
        // return at once for it.
        holding_ = !info.symlink;
    }
    void content(std::span<const std::byte> bytes) override
    {
        if (!holding_)
            return;
        // The bytes are added before the test below, since one span may hold fewer than the four
        // bytes that the test waits for. A file that stays shorter than four bytes is kept until
        // end_of_file(), which sorts it out.
        content_.insert(content_.end(), bytes.begin(), bytes.end());
        // Only an ELF file, or the bundle's table of carried trees, is held.
        if (content_.size() >= 4 && !is_elf(content_) && entries_.back().info.name != REDIRECT_TABLE_ENTRY) {
            // Once this is false the rest of the file passes by without being stored, so a large
            // data file costs no memory beyond the spans read up to here.
            holding_ = false;
            content_.clear();
        }
    }
    // Each ELF file's facts, one file held at a time.
    void end_of_file() override
    {
        if (!holding_)
            return;
        const std::string& name = entries_.back().info.name;
        // Only a bundle's table is parsed. In any other file an entry of this name is treated like
        // the rest, and without an ELF header it is ignored.
        if (bundle_ && name == REDIRECT_TABLE_ENTRY) {
            read_carried_trees();
            return;
        }
        if (!is_elf(content_))
            return;
        if (bundle_) {
            entries_.back().rewrites = bundle_rewrites(name, content_);
            if (name == BundleGlibc::libc_name())
                glibc_.read_libc(content_);
            // rfind with position 0 matches only at the start, so this is a prefix test on the
            // last path component: lib/ld-musl-x86_64.so.1 matches, whatever directory it lies in.
            // If several entries match, the last one stays.
            if (std::filesystem::path(name).filename().string().rfind("ld-musl-", 0) == 0)
                musl_loader_ = name;
        }
        // A file whose dynamic section cannot be read still appears in the listing with its size
        // and rewrites. It just adds nothing to the glibc facts.
        try {
            if (std::optional<DynamicFacts> facts = read_dynamic_facts(content_, in_quotes(name))) {
                const std::string before = glibc_.highest_needed;
                glibc_.add_versions_needed(*facts);
                // The name is taken only when this file changed highest_needed. A later file that
                // asks for the same version leaves it alone, so the first one to ask is the one
                // reported.
                if (glibc_.highest_needed != before)
                    needed_by_ = name;
            }
        } catch (const Error&) {
            // A damaged object says nothing about what it needs.
        }
        content_.clear();
    }
    // The bundle's musl loader (which is its libc), when it carries one.
    const std::string& musl_loader() const { return musl_loader_; }

    const std::vector<ListedEntry>& entries() const { return entries_; }
    const BundleGlibc& glibc() const { return glibc_; }
    // The entry that asks for glibc().highest_needed first.
    const std::string& needed_by() const { return needed_by_; }
    const std::vector<CarriedTree>& carried_trees() const { return carried_; }

private:
    // Splits the table held in content_ into one CarriedTree per line. A leading fallback mark is
    // cut off and becomes the flag, so path holds the bare path. A line is stored when its newline
    // arrives, and text after the last newline adds nothing.
    void read_carried_trees()
    {
        std::string line;
        for (std::byte b : content_) {
            const char c = static_cast<char>(b);
            if (c != '\n') {
                line += c;
                continue;
            }
            const bool fallback = !line.empty() && line.front() == REDIRECT_FALLBACK_MARK;
            carried_.push_back({fallback ? line.substr(1) : line, fallback});
            line.clear();
        }
        content_.clear();
    }

    bool bundle_;
    // True while the current entry's bytes are still being gathered. It starts false, so nothing
    // is held before the first entry.
    bool holding_ = false;
    std::vector<ListedEntry> entries_;
    // The bytes of the current entry so far. entry() empties it, so nothing of one file can reach
    // the checks of the next.
    std::vector<std::byte> content_;
    BundleGlibc glibc_;
    std::string musl_loader_;
    std::string needed_by_;
    std::vector<CarriedTree> carried_;
};

// Walks blob, read from file; a problem found names file.
BlobSummary walk_blob_named(std::span<const std::byte> blob, const std::string& file, EntryVisitor* visitor)
{
    try {
        return walk_blob(blob, visitor);
    } catch (const BlobProblem& problem) {
        // Sends out buffered standard output first, so that text printed earlier comes before the
        // error that the caller will report.
        std::cout.flush();
        throw BlobProblem(printable(file) + ": " + problem.what());
    }
}

// "extract to: <template> (<kind>)" for a launcher's settings.
void print_extract_to(const std::optional<LauncherSettings>& settings)
{
    // Missing settings and an empty template both mean the default template. listing_json()
    // applies the same rule, so the two must change together.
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
    // The mask drops the file type bits, which leaves at most four octal digits: 0104755 prints as
    // 4755. With the terminating null that fits in the buffer.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const char* which = bits == (S_ISUID | S_ISGID) ? "setuid and setgid" : bits == S_ISUID ? "setuid" : "setgid";
    std::cout << "privileges: " << which << " (mode " << octal
              << "): it does not start, since a launcher started with elevated privileges ends with status 2\n";
}

} // namespace

namespace {

void print_entry(const ListedEntry& entry)
{
    char line[64];
    const EntryInfo& info = entry.info;
    if (info.symlink) {
        // The widths match the line for files below, so names start in the same column. A link
        // shows a dash in place of both the executable mark and the size.
        std::snprintf(line, sizeof line, "link - %12s  ", "-");
        std::cout << line << printable(info.name) << " -> " << printable(info.target) << '\n';
        return;
    }
    // The size is padded to 12 columns. A longer number widens the line but is not cut: even the
    // 20 digits of the largest 64-bit value fit in the 64-byte buffer.
    std::snprintf(line, sizeof line, "file %c %12llu  ", info.executable ? 'x' : '-',
                  static_cast<unsigned long long>(info.size));
    std::cout << line << printable(info.name);
    // Builds one bracketed list: the first item opens it, the last closes it. Two rewrites a and b
    // give "  (rewritten: a, b)", and an entry without rewrites gets no brackets.
    for (std::size_t i = 0; i < entry.rewrites.size(); ++i)
        std::cout << (i == 0 ? "  (rewritten: " : ", ") << entry.rewrites[i]
                  << (i + 1 == entry.rewrites.size() ? ")" : "");
    std::cout << '\n';
}

// "GLIBC_2.34" as "2.34".
std::string glibc_release_of(const std::string& version)
{
    // Without an underscore find() returns npos, and npos + 1 wraps to 0, so the text comes back
    // whole.
    return version.substr(version.find('_') + 1);
}

void print_listing(const LoadedFile& loaded, const BlobSummary& summary, const Lister& lister)
{
    for (const ListedEntry& entry : lister.entries())
        print_entry(entry);
    // A bare blob has no settings. Flags of 0 then make it neither a bundle nor a file with the
    // argv0 setting.
    const std::uint8_t flags = loaded.settings ? loaded.settings->flags : 0;
    const bool bundle = (flags & SETTINGS_FLAG_LOADER_SLOTS) != 0;
    std::cout << entries_text(summary.entries) << ", " << summary.decoded_bytes << " bytes decoded, " << summary.blob_bytes
              << " bytes of blob (" << percent(summary.blob_bytes, summary.decoded_bytes) << "), window "
              << human_bytes(summary.window_size) << ", checksum: " << (summary.checksum ? "yes" : "no") << '\n';
    const BundleGlibc& glibc = lister.glibc();
    // This line is about the glibc of the machine that runs the program, so it is left out for a
    // bundle, whose own glibc is described at the end instead.
    if (!bundle && !glibc.highest_needed.empty())
        std::cout << "glibc needed: " << glibc_release_of(glibc.highest_needed)
                  << " or newer on the machine that runs it (" << printable(lister.needed_by()) << " asks for "
                  << glibc.highest_needed << "); a bundle (--bundle) carries its own\n";
    // What follows describes the launcher, and a bare blob has none.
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
    // At most one C library is named. A glibc release, when known, wins over a musl loader, and
    // listing_json() decides in the same order.
    if (bundle && !glibc.release.empty()) {
        std::cout << "C library: glibc\n";
        std::cout << "bundled glibc " << glibc.release << ", needed up to " << glibc.highest_needed << ", kernel "
                  << glibc.oldest_kernel << " or newer\n";
    } else if (bundle && !lister.musl_loader().empty()) {
        std::cout << "C library: musl (" << printable(lister.musl_loader()) << ", its loader and libc)\n";
    }
}

Json strings(const std::vector<std::string>& texts)
{
    Json array = Json::array();
    for (const std::string& text : texts)
        array.push(text);
    return array;
}

// The listing as the versioned JSON document of docs/USAGE.md.
Json listing_json(const std::string& file, const LoadedFile& loaded, const BlobSummary& summary, const Lister& lister)
{
    const std::uint8_t flags = loaded.settings ? loaded.settings->flags : 0;
    const bool bundle = (flags & SETTINGS_FLAG_LOADER_SLOTS) != 0;
    Json document = Json::object();
    document.set("schema", "zirven-list");
    document.set("schema_version", LIST_JSON_VERSION);
    document.set("file", file);
    document.set("kind", !loaded.packed ? "blob" : bundle ? "bundle" : "packed");
    // set() and push() return a reference into the parent's storage, which the next addition to
    // the same parent may move. Each child here is therefore filled completely before its parent
    // gets another member.
    Json& blob = document.set("blob", Json::object());
    blob.set("entries", std::uint64_t{summary.entries});
    blob.set("decoded_bytes", summary.decoded_bytes);
    blob.set("blob_bytes", summary.blob_bytes);
    blob.set("window_bytes", summary.window_size);
    blob.set("checksum", summary.checksum);
    Json& entries = document.set("entries", Json::array());
    for (const ListedEntry& listed : lister.entries()) {
        Json& entry = entries.push(Json::object());
        entry.set("name", listed.info.name);
        entry.set("type", listed.info.symlink ? "link" : "file");
        if (listed.info.symlink) {
            entry.set("target", listed.info.target);
        } else {
            entry.set("size", listed.info.size);
            entry.set("executable", listed.info.executable);
            entry.set("rewrites", strings(listed.rewrites));
        }
    }
    const BundleGlibc& glibc = lister.glibc();
    Json& needs = document.set("glibc", Json::object());
    needs.set("needed", glibc.highest_needed.empty() ? Json() : Json(glibc_release_of(glibc.highest_needed)));
    needs.set("needed_version", glibc.highest_needed.empty() ? Json() : Json(glibc.highest_needed));
    needs.set("needed_by", lister.needed_by().empty() ? Json() : Json(lister.needed_by()));
    needs.set("floor", glibc_release_of(GLIBC_FLOOR));
    needs.set("carried", glibc.release.empty() ? Json() : Json(glibc.release));
    needs.set("oldest_kernel", glibc.oldest_kernel.empty() ? Json() : Json(glibc.oldest_kernel));
    // The C library that a bundle carries: "glibc", "musl", or null for none.
    document.set("c_library", !glibc.release.empty()           ? Json("glibc")
                              : !lister.musl_loader().empty() ? Json("musl")
                                                              : Json());
    // A bare blob ends here with launcher set to null. The reader can tell it from a packed file
    // by that or by kind.
    if (!loaded.packed) {
        document.set("launcher", Json());
        return document;
    }
    Json& launcher = document.set("launcher", Json::object());
    launcher.set("architecture", elf_machine_text(loaded.machine));
    char mode[8];
    // Written as a string, since JSON has no octal numbers: a file of mode 0755 gives "0755", with
    // the leading zero kept.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(loaded.mode & 07777));
    launcher.set("mode", std::string(mode));
    const bool built_in = !loaded.settings || loaded.settings->extract_template.empty();
    const std::string templ = built_in ? DEFAULT_EXTRACT_TEMPLATE : loaded.settings->extract_template;
    Json& settings = launcher.set("settings", Json::object());
    settings.set("extract_to", templ);
    settings.set("extract_to_built_in", built_in);
    settings.set("cached", is_cached_template(templ));
    settings.set("argv0", (flags & SETTINGS_FLAG_ARGV0_ENTRY) != 0 ? "entry" : "packed");
    settings.set("start_arguments", strings(loaded.settings ? loaded.settings->start_arguments
                                                            : std::vector<std::string>{}));
    settings.set("environment", strings(loaded.settings ? loaded.settings->environment : std::vector<std::string>{}));
    Json& filled = settings.set("filled_entries", Json::array());
    if (loaded.settings)
        for (const std::string& text : loaded.settings->filled_entries)
            if (const char* name = filled_entry_name(text.c_str())) {
                Json& one = filled.push(Json::object());
                one.set("name", name);
                one.set("format", text[0] == FILL_XML ? "xml" : "quoted");
            }
    // Holds the description of the fault, or null when the settings are sound or absent. It is not
    // a true or false value.
    settings.set("damaged", loaded.settings && loaded.settings->fault != SETTINGS_SOUND
                                ? Json(settings_fault_text(loaded.settings->fault))
                                : Json());
    Json& trees = launcher.set("carried_trees", Json::array());
    for (const CarriedTree& tree : lister.carried_trees()) {
        Json& one = trees.push(Json::object());
        one.set("path", tree.path);
        one.set("only_where_the_machine_has_none", tree.fallback);
    }
    return document;
}

} // namespace

// Prints nothing until the whole blob has been walked. Unlike verify_command(), it writes no JSON
// document on failure: the exception goes straight to the caller.
void list_command(const std::string& file, bool json)
{
    const LoadedFile loaded = load_file(file);
    const std::uint8_t flags = loaded.settings ? loaded.settings->flags : 0;
    Lister lister((flags & SETTINGS_FLAG_LOADER_SLOTS) != 0);
    const BlobSummary summary = walk_blob_named(loaded.blob, file, &lister);
    if (json)
        std::cout << listing_json(file, loaded, summary, lister).text();
    else
        print_listing(loaded, summary, lister);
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
        // The limit is inclusive: an entry of exactly FILLED_FILE_MAX bytes passes. Links and
        // entries that are not to be filled may be of any size, so the name is looked up only for
        // files above the limit.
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
    // A reference, not a copy, so the string given to the constructor must live as long as this
    // visitor.
    const std::string& file_;
};

} // namespace

// Succeeds by returning and fails by throwing, in both output forms. With json set, an Error is
// first written out as a document with ok set to false and then thrown on, so the caller still
// sees the failure.
void verify_command(const std::string& file, bool json)
{
    Json document = Json::object();
    document.set("schema", "zirven-verify");
    document.set("schema_version", VERIFY_JSON_VERSION);
    document.set("file", file);
    try {
        const LoadedFile loaded = load_file(file);
        // The launcher refuses damaged settings before it writes anything.
        if (loaded.settings && loaded.settings->fault != SETTINGS_SOUND)
            throw BlobProblem(printable(file) + ": the launcher's settings are damaged: " +
                              settings_fault_text(loaded.settings->fault));
        FilledSizes filled(loaded.settings ? loaded.settings->filled_entries : std::vector<std::string>{}, file);
        const BlobSummary summary = walk_blob_named(loaded.blob, file, &filled);
        if (json) {
            // Set only after loading and walking have succeeded. Json::set() does not replace an
            // existing key, so setting ok earlier would put it into the failure document twice.
            document.set("ok", true);
            document.set("problem", Json());
            document.set("entries", std::uint64_t{summary.entries});
            document.set("decoded_bytes", summary.decoded_bytes);
            document.set("checksum", summary.checksum);
            std::cout << document.text();
            return;
        }
        std::cout << printable(file) << ": OK, " << entries_text(summary.entries) << ", " << summary.decoded_bytes
                  << " bytes decoded, "
                  << (summary.checksum ? "checksum verified" : "no checksum (damage to the data is not detectable)")
                  << '\n';
    } catch (const Error& error) {
        if (json) {
            document.set("ok", false);
            document.set("problem", error.what());
            std::cout << document.text();
        }
        throw;
    }
}

} // namespace zirven
