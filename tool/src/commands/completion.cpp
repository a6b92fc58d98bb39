/*
 * Builds a completion script for bash, zsh or fish from the command-line definition itself, so a
 * command or option added there appears in all three. completion_script first has model_of reduce
 * the CLI11 app to plain structs, then hands them to one writer per shell. The bash and zsh
 * writers differ in their helper function but share the text from dispatch, which relies on shell
 * variables that each of them sets first. The fish writer emits independent "complete" lines
 * instead. The app's name is pasted into shell function names, so it has to be valid there.
 */
#include "zirven/commands/completion.hpp"

#include "zirven/system/error.hpp"

#include <algorithm>

namespace zirven {

namespace {

// What a word in some place completes to.
struct Completes {
    enum class Kind { files, directories, programs, words, nothing };
    Kind kind = Kind::files;
    std::vector<std::string> words;  // Kind::words
};

// Names are held without dashes because fish wants them bare after -s and -l; spelled puts the
// dashes back for bash and zsh. value is read only when takes_value is true, so a flag's default
// of files does no harm.
struct OptionModel {
    std::vector<std::string> shorts;  // without the '-'
    std::vector<std::string> longs;   // without the "--"
    std::string description;
    bool takes_value = false;
    Completes value;
};

struct CommandModel {
    std::string name;
    std::string description;
    std::vector<OptionModel> options;
    Completes positional;
};

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part. On
// the last part end is npos, so end - start is huge and substr stops at the end of the text.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Chooses by the type name that the help shows, so renaming an option's type there also changes
// what it completes to. The '|' test comes first: "a|b" is a list of choices, whatever its words
// are. A name not listed here falls through to files.
Completes completes_for(const std::string& type_name)
{
    if (type_name.find('|') != std::string::npos)
        return {Completes::Kind::words, split(type_name, '|')};
    if (type_name == "DIR")
        return {Completes::Kind::directories, {}};
    if (type_name == "PROGRAM")
        return {Completes::Kind::programs, {}};
    if (type_name == "N" || type_name == "PATTERN" || type_name == "SRC:DEST")
        return {type_name == "SRC:DEST" ? Completes::Kind::files : Completes::Kind::nothing, {}};
    return {Completes::Kind::files, {}};
}

// The first sentence of a description, short enough for a menu.
std::string brief(const std::string& description)
{
    // With none of the three characters present, find_first_of returns npos and the whole text
    // stays. "Pack a tree (slow)" is cut to "Pack a tree ", and the loop then drops the space.
    std::string text = description.substr(0, description.find_first_of(";(:"));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Commands and options whose CLI11 group is empty are hidden from the help, and are left out here
// too.
std::vector<CommandModel> model_of(const CLI::App& app)
{
    // Collected in a pass of its own because "help" completes to the visible commands, including
    // those that come after it. The {} is an empty filter and yields the defined subcommands;
    // without an argument, CLI11 would return those parsed on this command line.
    std::vector<std::string> command_names;
    for (const CLI::App* command : app.get_subcommands({}))
        if (!command->get_group().empty())
            command_names.push_back(command->get_name());
    std::vector<CommandModel> commands;
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_group().empty())
            continue;
        CommandModel model{command->get_name(), brief(command->get_description()), {}, {Completes::Kind::nothing, {}}};
        bool positional_seen = false;
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_group().empty())
                continue;
            if (!option->nonpositional()) {
                // The model has room for one positional, so the first visible one decides what is
                // offered for all positions of the command.
                if (positional_seen)
                    continue;
                positional_seen = true;
                model.positional = command->get_name() == "help" ? Completes{Completes::Kind::words, command_names}
                                                                 : completes_for(option->get_type_name());
                continue;
            }
            // CLI11 gives a flag a type size of 0, which is how it is told from an option that
            // takes a value.
            OptionModel entry{option->get_snames(), option->get_lnames(), brief(option->get_description()),
                              option->get_type_size() != 0, {}};
            if (entry.takes_value)
                entry.value = completes_for(option->get_type_name());
            model.options.push_back(std::move(entry));
        }
        commands.push_back(std::move(model));
    }
    return commands;
}

std::string joined(const std::vector<std::string>& words, const std::string& separator)
{
    std::string text;
    // The test is on the text so far, not on the position, so empty words at the front leave no
    // separator behind. {"-o", "--output"} with "|" becomes "-o|--output", a case pattern that
    // matches either spelling.
    for (const std::string& word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

std::vector<std::string> spelled(const OptionModel& option)
{
    std::vector<std::string> names;
    for (const std::string& name : option.shorts)
        names.push_back("-" + name);
    for (const std::string& name : option.longs)
        names.push_back("--" + name);
    return names;
}

// "kind words" as the shell functions below take them.
std::string reply_arguments(const Completes& completes)
{
    switch (completes.kind) {
    case Completes::Kind::words:
        // The quotes make the whole list one shell argument, which arrives as $2 and is split
        // again by the helper function.
        return "words \"" + joined(completes.words, " ") + "\"";
    case Completes::Kind::directories:
        return "directories";
    case Completes::Kind::programs:
        return "programs";
    case Completes::Kind::nothing:
        return "nothing";
    case Completes::Kind::files:
        break;
    }
    return "files";
}

// The dispatch that bash and zsh share: the command word, then the word
// before the current one, then options or the positional.
std::string dispatch(const std::string& tool, const std::vector<CommandModel>& commands, const char* command_word)
{
    std::string text = std::string("    case ") + command_word + " in\n";
    for (const CommandModel& command : commands) {
        text += "    " + command.name + ")\n        case $previous in\n";
        std::vector<std::string> all;
        for (const OptionModel& option : command.options) {
            const std::vector<std::string> names = spelled(option);
            all.insert(all.end(), names.begin(), names.end());
            // Only options with a value get an arm. Its return comes before the test for a leading
            // '-', so a value is completed as a value even when it starts with a dash. After a
            // flag no arm matches, and control falls through to the options or the positional.
            if (option.takes_value)
                text += "            " + joined(names, "|") + ") _" + tool + "_reply " + reply_arguments(option.value) +
                        "; return ;;\n";
        }
        text += "        esac\n"
                "        if [[ $current == -* ]]; then\n"
                "            _" + tool + "_reply words \"" + joined(all, " ") + "\"\n"
                "        else\n"
                "            _" + tool + "_reply " + reply_arguments(command.positional) + "\n"
                "        fi ;;\n";
    }
    return text + "    esac\n";
}

std::string top_words(const std::vector<CommandModel>& commands)
{
    std::vector<std::string> words;
    for (const CommandModel& command : commands)
        words.push_back(command.name);
    // These two belong to the tool itself, not to a subcommand, so the model lacks them.
    // fish_script writes its own lines for the same pair; keep both in step.
    words.push_back("--help");
    words.push_back("--version");
    return joined(words, " ");
}

std::string bash_script(const std::string& tool, const std::vector<CommandModel>& commands)
{
    // The helper sees current although it is local to the caller, because bash scopes variables
    // dynamically. A program typed with a slash is completed as a path, since compgen -c looks
    // names up as commands. Word 0 is the tool, so COMP_CWORD 1 is the subcommand's place.
    return "# bash completion for " + tool + ", made by '" + tool + " completion bash'\n"
           "_" + tool + "_reply() {\n"
           "    case $1 in\n"
           "    words) COMPREPLY=($(compgen -W \"$2\" -- \"$current\")) ;;\n"
           "    directories) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$current\")) ;;\n"
           "    programs)\n"
           "        compopt -o filenames 2>/dev/null\n"
           "        if [[ $current == */* ]]; then\n"
           "            COMPREPLY=($(compgen -f -- \"$current\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -c -- \"$current\"))\n"
           "        fi ;;\n"
           "    nothing) COMPREPLY=() ;;\n"
           "    *) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$current\")) ;;\n"
           "    esac\n"
           "}\n"
           "_" + tool + "() {\n"
           "    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        _" + tool + "_reply words \"" + top_words(commands) + "\"\n"
           "        return\n"
           "    fi\n" +
           dispatch(tool, commands, "${COMP_WORDS[1]}") +
           "}\n"
           "complete -F _" + tool + " " + tool + "\n";
}

std::string zsh_script(const std::string& tool, const std::vector<CommandModel>& commands)
{
    // zsh does not split an unquoted parameter, so ${=2} asks for it; otherwise the list would be
    // offered as one word. CURRENT counts from 1, so 2 is the subcommand's place. The test at the
    // end serves two ways of loading: autoloaded from fpath, the file's body runs as the
    // completion function and must call the one just defined; sourced, it only registers that
    // function.
    return "#compdef " + tool + "\n"
           "# zsh completion for " + tool + ", made by '" + tool + " completion zsh'\n"
           "_" + tool + "_reply() {\n"
           "    case $1 in\n"
           "    words) compadd -- ${=2} ;;\n"
           "    directories) _files -/ ;;\n"
           "    programs)\n"
           "        if [[ $current == */* ]]; then _files; else _command_names -e; fi ;;\n"
           "    nothing) _message 'a value' ;;\n"
           "    *) _files ;;\n"
           "    esac\n"
           "}\n"
           "_" + tool + "() {\n"
           "    local current=${words[CURRENT]} previous=${words[CURRENT-1]}\n"
           "    if (( CURRENT == 2 )); then\n"
           "        _" + tool + "_reply words \"" + top_words(commands) + "\"\n"
           "        return\n"
           "    fi\n" +
           dispatch(tool, commands, "${words[2]}") +
           "}\n"
           "if [[ $funcstack[1] == _" + tool + " ]]; then\n"
           "    _" + tool + " \"$@\"\n"
           "else\n"
           "    compdef _" + tool + " " + tool + "\n"
           "fi\n";
}

// Within single quotes fish treats only the quote and the backslash as escapable, so "it's"
// becomes 'it\'s'.
std::string fish_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// -x means a value is required and files are not offered; -r only requires the value. -F brings
// files back, which is needed because the script turns them off for the whole tool with -f. The
// parenthesised commands are run by fish when it expands the -a list, not when the script is
// loaded.
std::string fish_arguments(const Completes& completes)
{
    switch (completes.kind) {
    case Completes::Kind::words:
        return " -x -a " + fish_quoted(joined(completes.words, " "));
    case Completes::Kind::directories:
        return " -x -a '(__fish_complete_directories)'";
    case Completes::Kind::programs:
        return " -x -a '(__fish_complete_command)'";
    case Completes::Kind::nothing:
        return " -x";
    case Completes::Kind::files:
        break;
    }
    return " -r -F";
}

std::string fish_script(const std::string& tool, const std::vector<CommandModel>& commands)
{
    std::string text = "# fish completion for " + tool + ", made by '" + tool + " completion fish'\n"
                       "complete -c " + tool + " -f\n"
                       "complete -c " + tool + " -n __fish_use_subcommand -s h -l help -d 'Print help'\n"
                       "complete -c " + tool + " -n __fish_use_subcommand -s V -l version -d 'Print the version'\n";
    for (const CommandModel& command : commands)
        text += "complete -c " + tool + " -n __fish_use_subcommand -a " + command.name + " -d " +
                fish_quoted(command.description) + "\n";
    for (const CommandModel& command : commands) {
        // Ties a line to its subcommand: without the condition, one command's options would be
        // offered after another.
        const std::string when = " -n " + fish_quoted("__fish_seen_subcommand_from " + command.name);
        if (command.positional.kind != Completes::Kind::nothing) {
            std::string positional = fish_arguments(command.positional);
            // A positional is no option's value: -r would ask for an option.
            if (positional == " -r -F")
                positional = " -F";
            text += "complete -c " + tool + when + positional + "\n";
        }
        for (const OptionModel& option : command.options) {
            text += "complete -c " + tool + when;
            for (const std::string& name : option.shorts)
                text += " -s " + name;
            for (const std::string& name : option.longs)
                text += " -l " + name;
            if (option.takes_value)
                text += fish_arguments(option.value);
            text += " -d " + fish_quoted(option.description) + "\n";
        }
    }
    return text;
}

} // namespace

// The names must match those that completion_script compares with. The list is static, so the
// returned reference stays valid until the program ends.
const std::vector<std::string>& completion_shells()
{
    static const std::vector<std::string> shells{"bash", "zsh", "fish"};
    return shells;
}

// Throws UsageError for a shell it does not know; the comparison is exact, so "Bash" is refused.
std::string completion_script(const CLI::App& app, std::string_view shell)
{
    const std::vector<CommandModel> commands = model_of(app);
    if (shell == "zsh")
        return zsh_script(app.get_name(), commands);
    if (shell == "fish")
        return fish_script(app.get_name(), commands);
    if (shell == "bash")
        return bash_script(app.get_name(), commands);
    throw UsageError("no completion for the shell " + std::string(shell));
}

} // namespace zirven
