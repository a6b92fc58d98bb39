/*
 * Assembles the manual page in roff from the command line definition, so that options and commands
 * match the program's own help. The help texts are escaped by roff_literal() and set between .nf
 * and .fi, which keeps their line breaks. The prose sections are added last.
 */
#include "zirven/commands/manual.hpp"

#include "zirven/commands/version.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven_manual_sections.hpp"

#include <sstream>

namespace zirven {

namespace {

// "[EXIT STATUS]" lines become ".SH EXIT STATUS"; the rest is roff already.
std::string sections(const std::string& text)
{
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // The size test leaves "[]" as ordinary text, because it would give a heading without a
        // title.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            out += ".SH " + line.substr(1, line.size() - 2) + "\n";
        else
            out += line + "\n";
    }
    return out;
}

} // namespace

std::string roff_literal(const std::string& text)
{
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // A dot or an apostrophe at the start of a line would make roff read the line as a
        // request. The zero-width \& prevents that: ".git -x" becomes "\&.git \-x".
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string manual_page(const CLI::App& app)
{
    const std::string name = app.get_name();
    std::string page = ".TH ZIRVEN 1 \"\" \"" + name + " " + std::string(zirven_version()) +
                       "\" \"User Commands\"\n"
                       ".SH NAME\n" +
                       name + " \\- makes self\\-extracting launchers for Linux on " + machine_names("", " and ") +
                       "\n"
                       ".SH SYNOPSIS\n"
                       ".B " + name + "\n\\fICOMMAND\\fR [\\fIOPTION\\fR]... [\\fIARGUMENT\\fR]...\n"
                       ".SH OPTIONS\n.nf\n" +
                       roff_literal(app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal)) + ".fi\n"
                       ".SH COMMANDS\nEach command takes \\fB\\-\\-help\\fR as well.\n";
    // An empty filter yields all subcommands, not just parsed ones. Those with an empty group are
    // hidden from the help and stay out of the page too.
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_group().empty() || command->get_name() == "help")
            continue;
        // .fi works only at the start of a line, so the help text before it has to end with a
        // newline.
        page += ".SS " + command->get_name() + "\n.nf\n" +
                roff_literal(command->get_formatter()->make_help(command, command->get_name(), CLI::AppFormatMode::Normal)) +
                ".fi\n";
    }
    return page + sections(build::MANUAL_SECTIONS);
}

} // namespace zirven
