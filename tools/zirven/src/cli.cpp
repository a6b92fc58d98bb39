/*
 * Turns the command line into one call of pack or link, and the outcome into an exit status.
 * Parsing fills local strings first; the toolchain is looked up only after parsing has succeeded.
 * Errors from both stages go through the same reporting function to standard error.
 */
#include "zirven/cli.hpp"

#include "zirven/commands.hpp"
#include "zirven/error.hpp"
#include "zirven/toolchain.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace zirven {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

void report(const std::string& message)
{
    std::cerr << "zirven: error: " << message << '\n';
}

} // namespace

int run_cli(int argc, char** argv)
{
    CLI::App app{"zirven: makes self-extracting launchers for Linux x86-64", "zirven"};
    app.set_version_flag("--version", std::string(zirven_version()));
    app.require_subcommand(1);
    app.footer("Temporary files go under TMPDIR (default /tmp).");

    // CLI11 keeps references to these strings and fills them during app.parse, so they must live
    // at least that long.
    std::string app_dir;
    std::string main_path;
    std::string pack_output;
    CLI::App* pack_command = app.add_subcommand(
        "pack", "Pack APPDIR into a launcher that unpacks it and runs the --main file");
    pack_command->add_option("APPDIR", app_dir, "Directory holding the application")->required();
    pack_command->add_option("--main", main_path, "File to run, relative to APPDIR")->required();
    pack_command->add_option("-o,--output", pack_output, "Launcher to write")->required();

    std::string blob;
    std::string link_output;
    CLI::App* link_command =
        app.add_subcommand("link", "Make a launcher carrying a ready-made BLOB, as it is, unchecked");
    link_command->add_option("BLOB", blob, "Blob file to embed")->required();
    link_command->add_option("-o,--output", link_output, "Launcher to write")->required();

    // Help and version requests arrive as exceptions derived from CLI::ParseError. They must be
    // caught before it, or --help would end as a usage error with status 2.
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
        const Toolchain toolchain = Toolchain::configured();
        // Exactly one subcommand is required, so if pack was not parsed, link was.
        if (pack_command->parsed())
            pack(app_dir, main_path, pack_output, toolchain);
        else
            link(blob, link_output, toolchain);
    } catch (const ProcessError& e) {
        std::cerr << e.output();
        // Ends an unfinished last line, so that the error message starts on a line of its own.
        if (!e.output().empty() && e.output().back() != '\n')
            std::cerr << '\n';
        report(e.what());
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        report(e.what());
        return EXIT_FAILED;
    }
    return 0;
}

} // namespace zirven
