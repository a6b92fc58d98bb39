// Packing: an application directory into a blob (on its own or inside a
// launcher), and a ready-made blob into a launcher.
#pragma once

#include "zirven/archive/app_dir.hpp"
#include "zirven/bundle/bundle.hpp"
#include "zirven/archive/byte_sink.hpp"
#include "zirven/pack/template_launcher.hpp"
#include "zirven/archive/zstd_frame.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zirven {

struct PackOptions {
    CompressionSettings compression;
    // No progress on a terminal.
    bool quiet = false;
    // A launcher's start command: fixed arguments that the program gets
    // before the caller's, START_DIRECTORY_TOKEN standing for its directory.
    std::vector<std::string> start_arguments;
    // A bundle's environment ("NAME=value") and the entries that name its
    // directory: see LauncherSettings.
    std::vector<std::string> environment;
    std::vector<std::string> filled_entries;
    // What of an application directory --exclude leaves out.
    EntryExcludes entry_excludes;
    // Told of each step as it begins ("-v"): one line, no newline; empty:
    // nobody is told.
    std::function<void(const std::string&)> step;
};

// Where a launcher unpacks to: the settings that pack and link write.
struct ExtractChoice {
    // A template checked with extract_template_fault; empty: the built-in
    // per-run one.
    std::string extract_to;
    // The cached template of the output's file name and the blob's digest
    // (cache_template); excludes extract_to.
    bool cache = false;
    // --per-run: the built-in per-run template, also for a bundle, whose
    // default is the cached one; excludes both above.
    bool per_run = false;

    bool wanted() const noexcept { return cache || !extract_to.empty(); }
};

struct PackResult {
    std::size_t entries = 0;
    std::uint64_t stream_bytes = 0;  // the entry stream, before compression
    std::uint64_t blob_bytes = 0;
    // One line each for the caller to show: what the packed file does not
    // carry (a set-user-ID, set-group-ID or capability program's rights).
    std::vector<std::string> warnings;
    // The newest glibc symbol version that the ELF files of a plain pack
    // ask for ("GLIBC_2.34") and the first entry that asks for it; empty
    // when none does, and for a bundle, which carries its glibc.
    std::string glibc_needed;
    std::string glibc_needed_by;
};

// What a pack of an application directory would carry (--dry-run): the
// entries, the main first, and what --exclude left out.
struct AppDirPlan {
    std::vector<AppEntry> entries;
    std::vector<LeftOut> left_out;
};
AppDirPlan plan_app_dir(const std::filesystem::path& app_dir, const std::string& main_path,
                        const EntryExcludes& excludes);

// The oldest glibc that every Linux still in use has: a plain pack whose
// files ask for a newer one says so.
inline constexpr const char* GLIBC_FLOOR = "GLIBC_2.17";

// Streams entries as one blob into out.
PackResult write_app_blob(const std::vector<AppEntry>& entries, ByteSink& out, const PackOptions& options = {});

// zirven pack: app_dir with main_path first, as a launcher at output, with
// the settings of extract (none when it wants nothing). The template is the
// one for the main program's machine (machine_for_main), unless templates
// names one; a named template for another machine than an ELF main's or
// --arch's is refused before anything is written.
PackResult pack(const std::filesystem::path& app_dir, const std::string& main_path, const std::filesystem::path& output,
                const TemplateChoice& templates, const PackOptions& options = {},
                const ExtractChoice& extract = {});

// zirven pack --program / --bundle: a collected bundle as a launcher at
// output. With argv0_entry the program gets its own path in the extraction
// directory as argv[0]; a bundle carrying gconv modules has the launcher
// point the bundled libc at them.
PackResult pack_bundle(const Bundle& bundle, const std::filesystem::path& output, const TemplateChoice& templates,
                       const PackOptions& options, const ExtractChoice& extract, bool argv0_entry);

// zirven blob: the same blob, as a file of its own at output.
PackResult make_blob(const std::filesystem::path& app_dir, const std::string& main_path,
                     const std::filesystem::path& output, const PackOptions& options = {});

// zirven link: a launcher at output carrying the file blob as it is, made
// from the template that templates names or the one for its --arch. When
// extract wants settings, the main entry's name is read from the blob's
// first entry; a blob where it cannot be read is refused.
void link(const std::filesystem::path& blob, const std::filesystem::path& output, const TemplateChoice& templates,
          const ExtractChoice& extract = {});

} // namespace zirven
