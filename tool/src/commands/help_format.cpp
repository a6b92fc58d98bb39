/*
 * Lays out CLI11's help in two columns that fit the terminal. help_width measures the terminal,
 * and the formatter is built with a width that it keeps for its whole life. Options and
 * subcommands both go through beside, which places the name on the left and has wrap fold the
 * description under a fixed column.
 */
#include "zirven/commands/help_format.hpp"

#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zirven {

namespace {

constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr std::size_t NARROWEST = 40;  // below this, columns no longer help
constexpr std::size_t COLUMN = 28;

} // namespace

std::size_t help_width()
{
    // Output to a pipe or file, a failed ioctl, and a terminal that reports 0 or fewer than 40
    // columns all get the default of 80.
    winsize size {};
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= NARROWEST)
        return size.ws_col;
    return DEFAULT_WIDTH;
}

// width counts from the left edge, indent included: 80 with an indent of 28 leaves 52 for text.
// Line breaks in the text are kept, while runs of spaces shrink to one. Lengths are in bytes.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent)
{
    std::string out;
    std::size_t line_length = indent; // the caller has put the first line's indent already
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool first_paragraph = true;
    while (std::getline(paragraphs, paragraph)) {
        if (!first_paragraph) {
            out += '\n' + std::string(indent, ' ');
            line_length = indent;
        }
        first_paragraph = false;
        std::istringstream words(paragraph);
        std::string word;
        bool line_empty = true;
        while (words >> word) {
            // An empty line takes its word whatever the length, so a word longer than the room
            // overflows instead of being cut.
            if (!line_empty && line_length + 1 + word.size() > width) {
                out += '\n' + std::string(indent, ' ');
                line_length = indent;
                line_empty = true;
            }
            if (!line_empty) {
                out += ' ';
                ++line_length;
            }
            out += word;
            line_length += word.size();
            line_empty = false;
        }
    }
    return out;
}

HelpFormatter::HelpFormatter(std::size_t width) : width_(width)
{
    column_width(COLUMN);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const
{
    // --help hands in the whole path ("zirven pack"); help() the name alone.
    if (app->get_parent() != nullptr && name.rfind(app->get_parent()->get_name() + " ", 0) != 0)
        name = app->get_parent()->get_name() + " " + name;
    return CLI::Formatter::make_usage(app, name);
}

std::string HelpFormatter::make_description(const CLI::App* app) const
{
    const std::string description = app->get_description();
    return description.empty() ? std::string() : wrap(description, width_, 0) + "\n\n";
}

std::string HelpFormatter::make_footer(const CLI::App* app) const
{
    const std::string footer = app->get_footer();
    // Not wrapped, so the footer's own line breaks and alignment survive.
    return footer.empty() ? std::string() : footer + "\n";
}

std::string HelpFormatter::beside(const std::string& left, const std::string& text) const
{
    if (text.empty())
        return left + "\n";
    // Keeps at least 20 columns for the text: a width of 40 is raised to 48, and lines may then
    // run past the edge.
    const std::size_t room = width_ > COLUMN + 20 ? width_ : COLUMN + 20;
    // Two spaces must separate the columns: a left side of 26 characters still fits, one of 27
    // gets a line of its own.
    if (left.size() + 2 > COLUMN)
        return left + "\n" + std::string(COLUMN, ' ') + wrap(text, room, COLUMN) + "\n";
    return left + std::string(COLUMN - left.size(), ' ') + wrap(text, room, COLUMN) + "\n";
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const
{
    std::string opts;
    if (option->get_type_size() != 0 && option->nonpositional()) {
        opts += " " + option->get_type_name();
        // This maximum is CLI11's mark for an option without an upper limit on its values.
        if (option->get_expected_max() == CLI::detail::expected_max_vector_size)
            opts += "...";
    }
    if (option->get_required() && option->nonpositional())
        opts += " (required)";
    return opts;
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const
{
    return beside("  " + make_option_name(option, is_positional) + make_option_opts(option),
                  option->get_description());
}

std::string HelpFormatter::make_subcommand(const CLI::App* command) const
{
    return beside("  " + command->get_display_name(), command->get_description());
}

} // namespace zirven
