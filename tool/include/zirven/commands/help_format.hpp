// How the command line's help reads: for people, not a parser's notation.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace zirven {

// The width that help is wrapped to: the terminal's on standard output, 80
// columns when that is no terminal.
std::size_t help_width();

// Options as "-o, --output FILE (required)" with their metavariable and
// nothing else of the parser's (no validators, excludes or defaults, which
// the descriptions say in words), descriptions wrapped to width beside a
// column, and usage lines that name the tool before the command.
class HelpFormatter final : public CLI::Formatter {
public:
    explicit HelpFormatter(std::size_t width);

    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_option(const CLI::Option* option, bool is_positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* command) const override;

private:
    // left in the first column and text wrapped beside it.
    std::string beside(const std::string& left, const std::string& text) const;

    std::size_t width_;
};

// text broken into lines of at most width characters at spaces, for a first
// line that starts at column indent (the caller has put what comes before)
// and later ones indented by indent spaces; a word longer than a line stays
// whole. Newlines in text are kept.
std::string wrap(const std::string& text, std::size_t width, std::size_t indent);

} // namespace zirven
