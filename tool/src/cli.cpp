#include "zirven/cli.hpp"

#include "zirven/commands.hpp"
#include "zirven/error.hpp"
#include "zirven/extract.hpp"
#include "zirven/format.h"
#include "zirven/formatting.hpp"
#include "zirven/inspect.hpp"
#include "zirven/template_launcher.hpp"
#include "zirven/version.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>

namespace zirven {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int WINDOW_LOG_MIN = 10;  // zstd's own lower bound
constexpr int THREADS_MAX = 200;

void report(const std::string& message)
{
    std::cerr << "zirven: error: " << message << '\n';
}

struct PackArguments {
    std::string app_dir;
    std::string main_path;
    std::string output;
    PackOptions options;
    bool no_checksum = false;
};

void add_pack_options(CLI::App* command, PackArguments& arguments, const char* output_help)
{
    command->add_option("APPDIR", arguments.app_dir, "Directory holding the application")->required();
    command->add_option("--main", arguments.main_path, "File to run, relative to APPDIR; it becomes the first entry")
        ->required();
    command->add_option("-o,--output", arguments.output, output_help)->required();
    CompressionSettings& compression = arguments.options.compression;
    command->add_option("--level", compression.level, "zstd compression level")
        ->capture_default_str()
        ->check(CLI::Range(1, ZSTD_maxCLevel()));
    command->add_option("--window-log", compression.window_log, "Base-2 logarithm of the compression window")
        ->capture_default_str()
        ->check(CLI::Range(WINDOW_LOG_MIN, DECODER_WINDOW_LOG_MAX));
    command->add_option("--threads", compression.threads,
                        "Compression threads (default: one per core); the output is the same for any number")
        ->check(CLI::Range(1, THREADS_MAX));
    command->add_flag("--no-checksum", arguments.no_checksum, "Leave out the frame's content checksum");
    command->add_flag("-q,--quiet", arguments.options.quiet, "Show neither progress nor the closing summary");
}

// Prints bytes that may be anything as text that is safe on a terminal.
std::string printable(std::string_view text)
{
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

void print_pack_summary(const PackResult& result, const std::string& output)
{
    struct stat status {};
    std::uint64_t output_bytes = ::stat(output.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size)
                                                                      : result.blob_bytes;
    // The ratio is the blob's: a launcher's own code would swamp it for a
    // small application.
    std::cerr << "zirven: " << result.entries << " entries, " << result.stream_bytes << " bytes in, " << output_bytes
              << " bytes out, blob " << percent(result.blob_bytes, result.stream_bytes) << " of input: " << output
              << '\n';
}

class Lister final : public EntryVisitor {
public:
    void entry(const EntryInfo& info) override
    {
        char line[64];
        if (info.symlink) {
            std::snprintf(line, sizeof line, "link - %12s  ", "-");
            std::cout << line << printable(info.name) << " -> " << printable(info.target) << '\n';
        } else {
            std::snprintf(line, sizeof line, "file %c %12llu  ", info.executable ? 'x' : '-',
                          static_cast<unsigned long long>(info.size));
            std::cout << line << printable(info.name) << '\n';
        }
    }
    void content(std::span<const std::byte>) override {}
    void end_of_file() override {}
};

void list_command(const std::string& file)
{
    std::vector<std::byte> blob = load_blob(file);
    Lister lister;
    BlobSummary summary;
    try {
        summary = walk_blob(blob, &lister);
    } catch (const BlobProblem& problem) {
        std::cout.flush();
        throw BlobProblem(file + ": " + problem.what());
    }
    std::cout << summary.entries << " entries, " << summary.decoded_bytes << " bytes decoded, " << summary.blob_bytes
              << " bytes of blob (" << percent(summary.blob_bytes, summary.decoded_bytes) << "), window "
              << human_bytes(summary.window_size) << ", checksum: " << (summary.checksum ? "yes" : "no") << '\n';
}

void verify_command(const std::string& file)
{
    std::vector<std::byte> blob = load_blob(file);
    BlobSummary summary;
    try {
        summary = walk_blob(blob, nullptr);
    } catch (const BlobProblem& problem) {
        throw BlobProblem(file + ": " + problem.what());
    }
    std::cout << file << ": OK, " << summary.entries << " entries, " << summary.decoded_bytes << " bytes decoded, "
              << (summary.checksum ? "checksum verified" : "no checksum (damage to the data is not detectable)")
              << '\n';
}

} // namespace

int run_cli(int argc, char** argv)
{
    CLI::App app{"zirven: makes self-extracting launchers for Linux x86-64", "zirven"};
    app.set_version_flag("--version", std::string(zirven_version()));
    app.require_subcommand(1);
    app.footer("'zirven COMMAND --help' describes a command.");

    PackArguments pack_arguments;
    CLI::App* pack_command = app.add_subcommand(
        "pack", "Pack APPDIR into a launcher that unpacks it and runs the --main file");
    add_pack_options(pack_command, pack_arguments, "Launcher to write");

    PackArguments blob_arguments;
    CLI::App* blob_command =
        app.add_subcommand("blob", "Write the blob of APPDIR alone, for 'zirven link' or a build step");
    add_pack_options(blob_command, blob_arguments, "Blob file to write");

    std::string blob;
    std::string link_output;
    CLI::App* link_command =
        app.add_subcommand("link", "Make a launcher carrying a ready-made BLOB, as it is, unchecked");
    link_command->add_option("BLOB", blob, "Blob file to embed")->required();
    link_command->add_option("-o,--output", link_output, "Launcher to write")->required();

    std::string list_file;
    CLI::App* list_command_ =
        app.add_subcommand("list", "List the entries of a blob or a packed launcher, with a summary");
    list_command_->add_option("FILE", list_file, "Blob or packed launcher")->required();

    std::string verify_file;
    CLI::App* verify_command_ = app.add_subcommand(
        "verify", "Decode a blob or a packed launcher whole and check it; exit status 1 names the first problem");
    verify_command_->add_option("FILE", verify_file, "Blob or packed launcher")->required();

    std::string extract_file;
    std::string extract_dir;
    CLI::App* extract_command = app.add_subcommand(
        "extract", "Write the entries of a blob or a packed launcher into DIR as the launcher would, running nothing");
    extract_command->add_option("FILE", extract_file, "Blob or packed launcher")->required();
    extract_command->add_option("DIR", extract_dir, "Directory to write into; made when missing")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        report(std::string(e.what()) + " (see zirven --help)");
        return EXIT_USAGE;
    }

    try {
        if (pack_command->parsed() || blob_command->parsed()) {
            PackArguments& arguments = pack_command->parsed() ? pack_arguments : blob_arguments;
            arguments.options.compression.checksum = !arguments.no_checksum;
            PackResult result = pack_command->parsed()
                                    ? pack(arguments.app_dir, arguments.main_path, arguments.output,
                                           configured_template_candidates(), arguments.options)
                                    : make_blob(arguments.app_dir, arguments.main_path, arguments.output,
                                                arguments.options);
            if (!arguments.options.quiet)
                print_pack_summary(result, arguments.output);
        } else if (link_command->parsed()) {
            link(blob, link_output, configured_template_candidates());
        } else if (list_command_->parsed()) {
            list_command(list_file);
        } else if (verify_command_->parsed()) {
            verify_command(verify_file);
        } else {
            extract_blob(load_blob(extract_file), extract_dir);
        }
    } catch (const std::exception& e) {
        std::cout.flush();
        report(e.what());
        return EXIT_FAILED;
    }
    return 0;
}

} // namespace zirven
