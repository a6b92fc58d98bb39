// The pack and blob commands: their options, how they are checked, and
// running them.
#pragma once

#include "zirven/pack/pack.hpp"
#include "zirven/pack/template_launcher.hpp"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace zirven {

struct PackArguments {
    std::string app_dir;
    std::string main_path;
    std::string output;
    PackOptions options;
    bool no_checksum = false;
    // Replace an output that is no file of zirven's.
    bool force = false;
    // Tell each step as it begins.
    bool verbose = false;
    // Print what would be packed and why; write nothing.
    bool dry_run = false;
    TemplateChoice templates;
    ExtractChoice extract;
    // pack only: a program with its libraries and loader.
    std::string program;
    bool bundle = false;
    std::vector<std::string> adds;
    std::vector<std::string> adds_as_is;
    // --exclude: relative patterns for the application directory
    // (EntryExcludes), absolute compiled-in paths for a bundle.
    std::vector<std::string> excludes;
    bool no_gconv = false;
    // Empty: "entry", the default of a bundle (see --argv0's help).
    std::string argv0;
    std::string root;
};

// --launcher-template (and its old spelling --template) and --arch on command.
void add_template_options(CLI::App* command, TemplateChoice& templates, const char* arch_help);

// Which launchers a command makes: pack's may be bundles, which unpack into
// the cache unless --per-run or --extract-to says otherwise.
enum class ExtractForms { plain, plain_or_bundle };

// --extract-to and --cache, and with plain_or_bundle --per-run: a template
// the launcher could not expand is a usage error, found before anything is
// read or written.
void add_extract_options(CLI::App* command, ExtractChoice& extract, ExtractForms forms);

// A template that is sound but unwise: one line on standard error.
void warn_about(const ExtractChoice& extract);

enum class PackForms { app_dir, app_dir_or_program };

// The options of pack (forms app_dir_or_program) or blob (app_dir).
void add_pack_options(CLI::App* command, PackArguments& arguments, const char* output_help, PackForms forms);

enum class PackInto { launcher, blob_file };

// Throws Error unless output may be written: "-" (standard output, which
// no packed file can be made on) is refused, and so is an existing file
// that is neither a packed file nor a blob of zirven's, unless force.
void check_output(const std::string& output, bool force);

// Runs pack or blob as into says: throws UsageError for arguments that make
// no form of the command, Error for what goes wrong; prints warnings, the
// dry run's plan and, unless quiet, the summary.
void pack_command(PackArguments& arguments, PackInto into);

} // namespace zirven
