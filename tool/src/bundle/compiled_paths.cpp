/*
 * Finds the absolute paths that are compiled into a program or library as strings, and tells which
 * of them belong to the machine and not to the bundle. loaded_compiled_paths takes the loadable
 * segments of an ELF file and hands each one to compiled_paths, which splits its strings into
 * pieces and has plain_prefix reduce each piece to a fixed, normalized path. stays_on_machine then
 * judges one such path: helper programs are let through first, the rule table comes next, and
 * tests on the path's depth come last. All comparisons are textual, so the paths given to it must
 * already be in plain form. Nothing is kept between calls.
 */
#include "zirven/bundle/compiled_paths.hpp"

#include "bundle_state.hpp"
#include "zirven/bundle/object_strings.hpp"
#include "zirven/elf/elf_file.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Ends a path: what follows is no part of it (a command line's arguments,
// a quoted name, an assignment).
bool ends_path(char c)
{
    // ':' and ';' are not listed because compiled_paths has split at them before a piece gets
    // here. A blank does end a path, so "/usr/bin/m4 -P" leaves "/usr/bin/m4".
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == '=' || c == '(' || c == ')' ||
           c == '|' || c == '&' || c == '>' || c == ',';
}

// Makes a component a pattern, filled in at run time ("%s", "?.so", "*").
bool pattern_character(char c)
{
    return c == '%' || c == '?' || c == '*' || c == '$' || c == '{' || c == '[' || c == '<' || c == '\\';
}

// A source file's name, which assertions and debugging messages hold
// (__FILE__): never a plugin or data that a program reads.
bool source_file(std::string_view path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is then the
    // name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    // Only the text from the last dot counts, and case matters: "config.h" is a source file, while
    // "config.h.in" has the extension ".in" and is not.
    const std::string_view extension = name.substr(dot);
    for (const std::string_view source : {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".tcc", ".S", ".y", ".l"})
        if (extension == source)
            return true;
    return false;
}

// part up to what ends it, cut before its first component with a pattern
// character, then made plain; empty when nothing absolute is left.
std::string plain_prefix(std::string_view part)
{
    if (part.empty() || part.front() != '/')
        return {};
    // This cut must come before the search for pattern characters. Otherwise a '%' in a command's
    // arguments would shorten the path in front of them: "/usr/bin/m4 %s" has to give
    // "/usr/bin/m4", not "/usr/bin".
    for (std::size_t i = 0; i < part.size(); ++i)
        if (ends_path(part[i])) {
            part = part.substr(0, i);
            break;
        }
    for (std::size_t i = 0; i < part.size(); ++i)
        if (pattern_character(part[i])) {
            // The whole component goes, not just its end, since "mod" from "/usr/lib/foo/mod%d.so"
            // would name nothing real; "/usr/lib/foo" is left. For "/%s" the last slash is at 0,
            // so part becomes empty and is refused below.
            part = part.substr(0, part.rfind('/', i));
            break;
        }
    // Tested after both cuts, so only a name that is fixed in full counts as a source file:
    // "/build/%s.c" has already become "/build" here.
    if (part.empty() || source_file(part))
        return {};
    // Normalizing is textual and touches no disk: "/usr/lib/../share/x/" becomes "/usr/share/x/".
    // It keeps the final slash, which the loop below removes, so that one directory has one
    // spelling for the duplicate check and for the rules.
    std::string plain = fs::path(part).lexically_normal().generic_string();
    while (plain.size() > 1 && plain.back() == '/')
        plain.pop_back();
    // Normalizing can climb back to the root, as "/usr/.." does, so the result is tested again.
    // The root alone says nothing about what a program needs.
    if (plain.empty() || plain.front() != '/' || plain == "/")
        return {};
    return plain;
}

// One entry of the table below. Its views point at string literals, which live as long as the
// program, so copying a rule is cheap and leaves nothing dangling.
struct Rule {
    std::string_view path;  // "{LIB}" stands for the machine's "lib/<triplet>"
    bool below;             // the path and everything below it; else the path alone
    std::string_view why;
};

constexpr std::string_view STATE = "the machine's state, devices and users' files";
constexpr std::string_view COMMANDS = "the machine's commands";
constexpr std::string_view LANGUAGE = "the user's language and time zone";
constexpr std::string_view HEADERS = "the system's headers and sources, which belong to its C library";
constexpr std::string_view TERMINAL = "the user's terminal";
constexpr std::string_view CERTIFICATES = "the machine's certificates";
constexpr std::string_view SYSTEM = "the machine's system configuration";
constexpr std::string_view DRIVERS = "graphics drivers, which must match the machine's kernel and hardware";
constexpr std::string_view LOADER = "the loader's and glibc's own, which the bundle's glibc keeps apart";
constexpr std::string_view GENERAL = "too general to carry whole";
constexpr std::string_view SERVICES = "the machine's services (init, devices, logins, the system bus)";

// What stays the machine's. Order does not matter: the first rule that
// covers a path says why.
constexpr std::array RULES = {
    Rule{"/proc", true, STATE},
    Rule{"/sys", true, STATE},
    Rule{"/dev", true, STATE},
    Rule{"/run", true, STATE},
    Rule{"/tmp", true, STATE},
    Rule{"/var", true, STATE},
    Rule{"/home", true, STATE},
    Rule{"/root", true, STATE},
    Rule{"/mnt", true, STATE},
    Rule{"/media", true, STATE},
    Rule{"/srv", true, STATE},
    Rule{"/boot", true, STATE},
    Rule{"/snap", true, STATE},
    Rule{"/lost+found", true, STATE},
    Rule{"/bin", true, COMMANDS},
    Rule{"/sbin", true, COMMANDS},
    Rule{"/usr/bin", true, COMMANDS},
    Rule{"/usr/sbin", true, COMMANDS},
    Rule{"/usr/games", true, COMMANDS},
    Rule{"/usr/local/bin", true, COMMANDS},
    Rule{"/usr/local/sbin", true, COMMANDS},
    Rule{"/usr/local/games", true, COMMANDS},
    Rule{"/usr/lib/locale", true, LANGUAGE},
    Rule{"/usr/share/locale", true, LANGUAGE},
    Rule{"/usr/share/locale-langpack", true, LANGUAGE},
    Rule{"/usr/share/i18n", true, LANGUAGE},
    Rule{"/usr/share/zoneinfo", true, LANGUAGE},
    Rule{"/usr/share/X11/locale", true, LANGUAGE},
    Rule{"/usr/local/share/locale", true, LANGUAGE},
    Rule{"/etc/terminfo", true, TERMINAL},
    Rule{"/lib/terminfo", true, TERMINAL},
    Rule{"/usr/lib/terminfo", true, TERMINAL},
    Rule{"/usr/share/terminfo", true, TERMINAL},
    Rule{"/etc/ssl", true, CERTIFICATES},
    Rule{"/etc/pki", true, CERTIFICATES},
    Rule{"/etc/ca-certificates", true, CERTIFICATES},
    Rule{"/etc/crypto-policies", true, CERTIFICATES},
    Rule{"/usr/lib/ssl", true, CERTIFICATES},
    Rule{"/usr/share/ca-certificates", true, CERTIFICATES},
    Rule{"/usr/local/share/ca-certificates", true, CERTIFICATES},
    Rule{"/etc/pam.d", true, SYSTEM},
    Rule{"/etc/security", true, SYSTEM},
    Rule{"/etc/ssh", true, SYSTEM},
    Rule{"/etc/sudoers.d", true, SYSTEM},
    Rule{"/etc/alternatives", true, SYSTEM},
    Rule{"/etc/default", true, SYSTEM},
    Rule{"/etc/apt", true, SYSTEM},
    Rule{"/etc/dpkg", true, SYSTEM},
    Rule{"/etc/systemd", true, SYSTEM},
    Rule{"/etc/init.d", true, SYSTEM},
    Rule{"/etc/network", true, SYSTEM},
    Rule{"/etc/NetworkManager", true, SYSTEM},
    Rule{"/etc/selinux", true, SYSTEM},
    Rule{"/etc/apparmor", true, SYSTEM},
    Rule{"/etc/apparmor.d", true, SYSTEM},
    Rule{"/etc/udev", true, SYSTEM},
    Rule{"/etc/dbus-1", true, SYSTEM},
    Rule{"/etc/polkit-1", true, SYSTEM},
    Rule{"/etc/profile.d", true, SYSTEM},
    Rule{"/etc/skel", true, SYSTEM},
    Rule{"/etc/X11", true, SYSTEM},
    Rule{"/etc/xdg", true, SYSTEM},
    Rule{"/etc/ldap", true, SYSTEM},
    Rule{"/etc/openldap", true, SYSTEM},
    Rule{"/etc/gss", true, SYSTEM},
    Rule{"/etc/krb5.conf.d", true, SYSTEM},
    Rule{"/etc/sasl2", true, SYSTEM},
    Rule{"/etc/sasl", true, SYSTEM},
    Rule{"/etc/pulse", true, SYSTEM},
    Rule{"/etc/modules-load.d", true, SYSTEM},
    Rule{"/etc/modprobe.d", true, SYSTEM},
    Rule{"/etc/binfmt.d", true, SYSTEM},
    Rule{"/etc/sysctl.d", true, SYSTEM},
    Rule{"/etc/sysusers.d", true, SYSTEM},
    Rule{"/etc/tmpfiles.d", true, SYSTEM},
    Rule{"/etc/environment.d", true, SYSTEM},
    Rule{"/etc/update-motd.d", true, SYSTEM},
    Rule{"/etc/cron.d", true, SYSTEM},
    Rule{"/etc/logrotate.d", true, SYSTEM},
    Rule{"/etc/sudoers", true, SYSTEM},
    Rule{"/usr/lib/systemd", true, SERVICES},
    Rule{"/lib/systemd", true, SERVICES},
    Rule{"/usr/{LIB}/systemd", true, SERVICES},
    Rule{"/{LIB}/systemd", true, SERVICES},
    Rule{"/usr/share/systemd", true, SERVICES},
    Rule{"/usr/lib/udev", true, SERVICES},
    Rule{"/lib/udev", true, SERVICES},
    Rule{"/usr/lib/pam.d", true, SERVICES},
    Rule{"/usr/{LIB}/security", true, SERVICES},
    Rule{"/{LIB}/security", true, SERVICES},
    Rule{"/usr/lib/polkit-1", true, SERVICES},
    Rule{"/usr/share/polkit-1", true, SERVICES},
    Rule{"/usr/share/dbus-1", true, SERVICES},
    Rule{"/usr/lib/dbus-1.0", true, SERVICES},
    Rule{"/usr/{LIB}/cryptsetup", true, SERVICES},
    Rule{"/{LIB}/cryptsetup", true, SERVICES},
    Rule{"/usr/lib/modules-load.d", true, SERVICES},
    Rule{"/usr/lib/binfmt.d", true, SERVICES},
    Rule{"/usr/lib/sysctl.d", true, SERVICES},
    Rule{"/usr/lib/sysusers.d", true, SERVICES},
    Rule{"/usr/lib/tmpfiles.d", true, SERVICES},
    Rule{"/usr/lib/environment.d", true, SERVICES},
    Rule{"/usr/lib/kernel", true, SERVICES},
    Rule{"/etc/ld.so.conf.d", true, LOADER},
    Rule{"/usr/{LIB}/gconv", true, LOADER},
    Rule{"/usr/lib/gconv", true, LOADER},
    Rule{"/usr/{LIB}/dri", true, DRIVERS},
    Rule{"/usr/{LIB}/vdpau", true, DRIVERS},
    Rule{"/usr/{LIB}/gbm", true, DRIVERS},
    Rule{"/usr/{LIB}/nvidia", true, DRIVERS},
    Rule{"/usr/lib/dri", true, DRIVERS},
    Rule{"/usr/share/glvnd", true, DRIVERS},
    Rule{"/usr/share/vulkan", true, DRIVERS},
    Rule{"/usr/share/egl", true, DRIVERS},
    Rule{"/etc/vulkan", true, DRIVERS},
    Rule{"/etc/glvnd", true, DRIVERS},
    Rule{"/usr/lib/debug", true, "debugging symbols"},
    Rule{"/usr/include", true, HEADERS},
    Rule{"/usr/local/include", true, HEADERS},
    Rule{"/usr/src", true, HEADERS},
    Rule{"/usr/lib/os-release", false, "the machine's identity"},
    Rule{"/lib/modules", true, STATE},
    Rule{"/lib/firmware", true, STATE},
    Rule{"/usr/lib/modules", true, STATE},
    Rule{"/usr/lib/firmware", true, STATE},
    Rule{"/usr/local/share", false, GENERAL},
    Rule{"/usr/local/lib", false, GENERAL},
    Rule{"/usr/local/include", false, GENERAL},
    Rule{"/usr/local/etc", false, GENERAL},
    Rule{"/usr/{LIB}", false, GENERAL},
    Rule{"/{LIB}", false, GENERAL},
    Rule{"/usr/local/{LIB}", false, GENERAL},
    Rule{"/usr/share/doc", false, GENERAL},
    Rule{"/usr/share/man", false, GENERAL},
    Rule{"/usr/share/info", false, GENERAL},
    Rule{"/usr/share/icons", false, GENERAL},
    Rule{"/usr/share/fonts", false, GENERAL},
    Rule{"/usr/share/applications", false, GENERAL},
    Rule{"/usr/share/pixmaps", false, GENERAL},
    Rule{"/usr/share/misc", false, GENERAL},
    Rule{"/usr/share/common-licenses", false, GENERAL},
    Rule{"/usr/share/mime", false, GENERAL},
    Rule{"/usr/share/X11", false, GENERAL},
    Rule{"/usr/lib/python3", false, GENERAL},
    Rule{"/usr/lib/python3/dist-packages", false, GENERAL},
};

// Fills in the machine's library directory. With a lib of "lib/x86_64-linux-gnu", "/usr/{LIB}/dri"
// becomes "/usr/lib/x86_64-linux-gnu/dri". A rule without the mark comes back as it was.
std::string expanded(std::string_view rule, const MachineProfile& machine)
{
    std::string path(rule);
    // Only the first mark is replaced, which is enough as no rule holds two; 5 is the length of
    // "{LIB}".
    if (const std::size_t at = path.find("{LIB}"); at != std::string::npos)
        path.replace(at, 5, machine.lib);
    return path;
}

} // namespace

// Compares whole components, not just characters: "/usr/lib/x" is below "/usr/lib" but
// "/usr/libexec" is not, because the character after the prefix must be a slash. The entry "/"
// needs its own case, since its slash is already part of the prefix. When the sizes differ the
// path is the longer one, so the index is in range.
bool at_or_below(std::string_view path, std::string_view entry)
{
    return path.substr(0, entry.size()) == entry &&
           (path.size() == entry.size() || path[entry.size()] == '/' || entry == "/");
}

// Results come in the order of first appearance, each path once. Together with each goes the whole
// string in which it was first found, not just the piece, so a caller can show the context.
std::vector<CompiledPath> compiled_paths(std::span<const std::byte> bytes)
{
    std::vector<CompiledPath> found;
    std::set<std::string, std::less<>> seen;
    // A tab may stand in a list between its paths (tcl's package path).
    for (const std::string_view string : whole_strings(bytes, '/', "\t")) {
        if (string.size() < 2)
            continue;
        // The bound includes string.size() so that a list ending in a separator yields one last,
        // empty piece, which plain_prefix refuses. When stop is the string's end, start becomes
        // one more than the size and the loop ends.
        for (std::size_t start = 0; start <= string.size();) {
            // Lists are split at ':' and ';', and at a blank before another
            // absolute path (tcl's "/usr/local/lib/tcltk /usr/lib/tcltk").
            std::size_t stop = std::min(string.find_first_of(":;", start), string.size());
            // Only a blank with a slash right after it splits. In "/usr/local/lib/tcltk
            // /usr/lib/tcltk" the blank at 20 ends the first piece and the next starts at 21. In
            // "/usr/bin/m4 -P /x" the blank at 11 is passed over and the one at 14 splits;
            // plain_prefix then drops the " -P".
            for (std::size_t blank = string.find_first_of(" \t", start); blank != std::string_view::npos && blank < stop;
                 blank = string.find_first_of(" \t", blank + 1))
                if (blank + 1 < string.size() && string[blank + 1] == '/') {
                    stop = blank;
                    break;
                }
            std::string path = plain_prefix(string.substr(start, stop - start));
            // The set takes a copy of path, so moving it into the result afterwards leaves the
            // set's entry whole.
            if (!path.empty() && seen.insert(path).second)
                found.push_back({std::move(path), std::string(string)});
            start = stop + 1;
        }
    }
    return found;
}

// The machine's bin directories: what a program names in them by the whole
// path is a helper that it runs (bison's "/usr/bin/m4"), and is carried, but
// for the shells and env, through which a program hands commands to the
// machine. What a library names there (libblkid's "/usr/sbin/dmsetup") is
// the machine's system tool.
constexpr std::array<std::string_view, 8> BIN_DIRECTORIES = {
    "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/usr/local/games"};
// And the user's choices among the machine's programs (Debian's
// alternatives: a pager, an editor, a browser).
constexpr std::array<std::string_view, 19> MACHINE_COMMANDS = {
    "sh",    "bash",   "dash",   "zsh",          "ksh",           "csh",           "tcsh",
    "env",   "su",     "sudo",   "pager",        "editor",        "sensible-pager", "sensible-editor",
    "sensible-browser", "x-www-browser", "www-browser", "x-terminal-emulator", "xdg-open"};

// True only for a file directly in a bin directory that a program, not a library, names, unless
// its name is among the machine's commands. The name alone is compared, so "/usr/local/bin/bash"
// is refused just as "/bin/bash" is.
bool helper_program(std::string_view path, bool directory, bool named_by_program)
{
    if (directory || !named_by_program || !in_bin_directory(path))
        return false;
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return std::find(MACHINE_COMMANDS.begin(), MACHINE_COMMANDS.end(), name) == MACHINE_COMMANDS.end();
}

// Compares the full path, so a bash in another directory, such as "/usr/local/bin/bash", does not
// count.
bool fallback_shell(std::string_view path)
{
    for (const std::string_view shell : {"/bin/sh", "/usr/bin/sh", "/bin/bash", "/usr/bin/bash"})
        if (path == shell)
            return true;
    return false;
}

// Looks at the direct parent only: "/usr/bin/m4" is in one, while "/usr/bin/x/y" and "/usr/bin"
// itself are not.
bool in_bin_directory(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash != std::string_view::npos &&
           std::find(BIN_DIRECTORIES.begin(), BIN_DIRECTORIES.end(), path.substr(0, slash)) != BIN_DIRECTORIES.end();
}

// Unlike in_bin_directory this holds at any depth, so "/usr/bin/x/y" counts too; the directory
// itself still does not.
bool below_bin_directory(std::string_view path)
{
    return std::any_of(BIN_DIRECTORIES.begin(), BIN_DIRECTORIES.end(),
                       [&](std::string_view bin) { return path != bin && at_or_below(path, bin); });
}

// Reads just the segments that are mapped when the object runs, so strings kept elsewhere in the
// file, such as debugging sections, add no paths.
std::vector<CompiledPath> loaded_compiled_paths(std::span<const std::byte> bytes)
{
    // Local to this function, so the handler below can leave the ELF reader at the first damage
    // without being mistaken for another error.
    struct Unreadable {};
    std::vector<CompiledPath> found;
    try {
        const ElfFile elf(bytes, [](ElfDamage) { throw Unreadable{}; });
        // compiled_paths drops duplicates within one segment only; this set does so across
        // segments.
        std::set<std::string, std::less<>> seen;
        for (std::size_t i = 0; i < elf.header().e_phnum; ++i) {
            const Elf64_Phdr segment = elf.segment(i);
            if (segment.p_type != PT_LOAD || segment.p_offset >= bytes.size())
                continue;
            // A segment may claim more bytes than the file has, so its size is cut at the file's
            // end. The subtraction cannot wrap, since offsets at or past the end were skipped
            // above.
            const std::uint64_t size = std::min<std::uint64_t>(segment.p_filesz, bytes.size() - segment.p_offset);
            for (CompiledPath& path : compiled_paths(bytes.subspan(segment.p_offset, size)))
                if (seen.insert(path.path).second)
                    found.push_back(std::move(path));
        }
    } catch (const Unreadable&) {
        // Damage found midway also discards the paths of earlier segments: the answer is for the
        // whole file or empty.
        return {};
    }
    return found;
}

// Returns why the path is left to the machine, or nothing when it may be carried. directory says
// whether the path is a directory, and named_by_program whether a program, not a library, names
// it; the text of the path cannot show either.
std::optional<std::string> stays_on_machine(std::string_view path, bool directory, bool named_by_program,
                                            const MachineProfile& machine)
{
    // Must come before the rules, which cover the bin directories whole: "/usr/bin/m4" named by a
    // program would otherwise be kept back as one of the machine's commands.
    if (helper_program(path, directory, named_by_program))
        return std::nullopt;
    // Every machine's directories: a tool that packs for both names both.
    for (const Machine each : machines_from(machine.machine))
        for (const Rule& rule : RULES) {
            const std::string covered = expanded(rule.path, machine_profile(each));
            // "/proc" covers "/proc/self/maps" as well. "/usr/share/icons" covers only itself, so
            // "/usr/share/icons/hicolor" matches no rule and goes on to the tests below.
            if (rule.below ? at_or_below(path, covered) : path == covered)
                return std::string(rule.why);
        }
    // The count of slashes is the count of components in a plain path: 2 for "/etc/passwd", 3 for
    // "/usr/share/foo".
    const auto depth = std::count(path.begin(), path.end(), '/');
    // Any machine's library directory ("/usr/lib/aarch64-linux-gnu" named
    // by a tool that packs for both).
    const std::string_view parent = path.substr(0, path.rfind('/'));
    // Refuses the library directory itself, not what is in it: for
    // "/usr/lib/aarch64-linux-gnu/foo" the parent is another one and the test fails.
    if (directory && (parent == "/usr/lib" || parent == "/lib" || parent == "/usr/local/lib") &&
        path.substr(parent.size()).find("-linux-") != std::string_view::npos)
        return std::string(GENERAL);
    // Files directly in /etc are the machine's configuration (its users,
    // name service, host names, the administrator's settings); a program's
    // own tree there ("/etc/ImageMagick-6") may be carried.
    if (path.rfind("/etc/", 0) == 0 && depth == 2)
        return directory ? std::nullopt : std::optional<std::string>("the machine's configuration");
    // The top two levels ("/usr/share", "/opt/x") hold many programs' trees.
    if (depth <= 2)
        return std::string(GENERAL);
    // Reached by paths of three or more components that nothing above claimed, such as
    // "/usr/share/foo".
    return std::nullopt;
}

} // namespace zirven
