#include "zirven/bundle/plugin_recipes.hpp"

#include "zirven/bundle/compiled_paths.hpp"
#include "zirven/bundle/library_search.hpp"
#include "zirven/bundle/object_strings.hpp"

#include "bundle_state.hpp"
#include "zirven/format.h"
#include "zirven/settings_rules.h"
#include "zirven/system/error.hpp"

#include <algorithm>
#include <cstring>
#include <fnmatch.h>

namespace zirven {

namespace {

const std::vector<PluginRecipe>& recipes()
{
    // perl's @INC: the directories compiled into perl (or libperl), in
    // perl's own order, so that a module found twice is taken from where
    // perl would take it.
    static const std::vector<std::string_view> perl_inc = {
        "/etc/perl",         "/usr/local/{LIB}/perl/*", "/usr/local/share/perl/*", "/usr/{LIB}/perl5/*",
        "/usr/share/perl5",  "/usr/{LIB}/perl-base",    "/usr/{LIB}/perl/*",       "/usr/share/perl/*",
        "/usr/local/lib/site_perl"};
    static const std::vector<PluginRecipe> table = {
        // perl finds its modules along @INC, and along PERL5LIB first;
        // PERLLIB is read only without PERL5LIB.
        {.name = "perl",
         .objects = {"perl", "perl5*", "libperl.so.*"},
         .variables = {{"PERL5LIB", perl_inc}, {"PERLLIB", {}}},
         .compiled = perl_inc},
        // ImageMagick's coder and filter modules and its XML configuration.
        {.name = "ImageMagick",
         .objects = {"libMagickCore-*.so.*"},
         .variables = {{"MAGICK_CODER_MODULE_PATH",
                        {"/usr/{LIB}/ImageMagick-*/modules-*/coders"}},
                       {"MAGICK_CODER_FILTER_PATH",
                        {"/usr/{LIB}/ImageMagick-*/modules-*/filters"}},
                       {"MAGICK_CONFIGURE_PATH",
                        {"/etc/ImageMagick-*", "/usr/{LIB}/ImageMagick-*/config-*", "/usr/share/ImageMagick-*"}}},
         .compiled = {"/usr/{LIB}/ImageMagick-*", "/etc/ImageMagick-*", "/usr/share/ImageMagick-*"},
         // Its documentation directory holds copies of the XML
         // configuration, which it reads as well; and the X11 directory
         // where it looks for fonts.
         .sealed = {"/usr/share/doc/imagemagick-*", "/usr/lib/X11"},
         // A module's libtool file names the directory it was installed
         // in, which libltdl tries before the file's own: marked as not
         // installed, the module is taken from beside it, in the bundle.
         .edited = {"/usr/{LIB}/ImageMagick-*/modules-*/*/*.la"},
         .rewrites = {{"\ninstalled=yes\n", "\ninstalled=no\n"}}},
        // libmagic's compiled database and the machine's local additions:
        // its default is a list, so the paths in it are named here.
        {.name = "libmagic",
         .objects = {"libmagic.so.*"},
         .variables = {{"MAGIC", {"/etc/magic", "/usr/share/misc/magic.mgc"}}},
         .compiled = {"/etc/magic"},
         .carried = {"/etc/magic", "/usr/share/misc/magic.mgc"},
         .sealed = {"/etc/magic:*"}},
        // The XDG base directories, which GLib, GIO's MIME database, GTK and
        // fontconfig each read with a default of their own: the bundle's
        // share/ and etc/xdg/ instead of the machine's, in every object.
        {.name = "XDG base directories",
         .objects = {"libglib-2.0.so.*", "libgio-2.0.so.*", "libgtk-3.so.*", "libfontconfig.so.*"},
         .variables = {{"XDG_DATA_DIRS", {"=/usr/share"}},
                       {"XDG_CONFIG_DIRS", {"=/etc/xdg"}}},
         .sealed = {"/usr/local/share/:/usr/share/", "/etc/xdg"},
         .by_variable = true},
        // GIO: its MIME database (gdk-pixbuf knows image formats by it) and
        // the settings schemas. Its modules (settings back ends, proxies,
        // volume monitors) talk to the machine's services and are left out:
        // settings then live in memory.
        {.name = "GIO",
         .objects = {"libgio-2.0.so.*"},
         .variables = {{"GIO_MODULE_DIR", {}}, {"GIO_EXTRA_MODULES", {}}},
         .carried = {"/usr/share/mime/mime.cache", "/usr/share/glib-2.0/schemas"},
         .sealed = {"/usr/{LIB}/gio/modules", "/etc/glib-2.0/settings"}},
        // gdk-pixbuf's image loaders, found through a cache file that names
        // each by absolute path; the file's own path is pieced together from
        // the library directory.
        {.name = "gdk-pixbuf",
         .objects = {"libgdk_pixbuf-2.0.so.*"},
         .variables = {{"GDK_PIXBUF_MODULE_FILE",
                        {"=/usr/{LIB}/gdk-pixbuf-2.0/2.10.0/loaders.cache"}}},
         .carried = {"/usr/{LIB}/gdk-pixbuf-2.0/2.10.0/loaders", "/usr/{LIB}/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
         .sealed = {"/usr/{LIB}"},
         .filled = {"/usr/{LIB}/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
         .fill_format = FILL_QUOTED},
        // fontconfig: its configuration and the fonts it names. Relative
        // includes are looked up along a directory that the library builds
        // in code, out of reach of sealing: the carried files name them
        // absolutely instead. Its caches go into the bundle, first, so that
        // a per-run start leaves none in the user's cache directory.
        {.name = "fontconfig",
         .objects = {"libfontconfig.so.*"},
         .variables = {{"FONTCONFIG_FILE", {"=/etc/fonts/fonts.conf"}},
                       {"FONTCONFIG_PATH", {"=/etc/fonts"}},
                       {"FONTCONFIG_SYSROOT", {}}},
         .carried = {"/etc/fonts", "/usr/share/fonts"},
         .sealed = {"/usr/share/fontconfig/conf.avail", "/var/cache/fontconfig"},
         // Its built-in configuration, for when none can be read, names the
         // machine's fonts, cache and configuration directory.
         .embedded = {"/usr/share/fonts", "/var/cache/fontconfig", "/etc/fonts/conf.d"},
         .filled = {"/etc/fonts/fonts.conf", "/etc/fonts/conf.d/*", "/etc/fonts/conf.avail/*"},
         .fill_format = FILL_XML,
         .redirected = {"/usr/local/share/fonts", "/usr/X11R6/lib/X11/fonts", "/var/cache/fontconfig"},
         .rewrites = {{">conf.d</include>", ">{BUNDLE}/etc/fonts/conf.d</include>"},
                      {">local.conf</include>", ">{BUNDLE}/etc/fonts/local.conf</include>"}}},
        // GTK 3: the icon themes that it falls back on. Its modules (input
        // methods, print back ends, theme engines) and the machine's
        // settings files are left out: the built-in input method and theme
        // serve.
        {.name = "GTK 3",
         .objects = {"libgtk-3.so.*"},
         .variables = {{"GTK_PATH", {}},
                       {"GTK_EXE_PREFIX", {}},
                       {"GTK_DATA_PREFIX", {}},
                       {"GTK_IM_MODULE_FILE", {}},
                       {"GTK_MODULES", {}},
                       {"GTK3_MODULES", {}}},
         .carried = {"/usr/share/icons/Adwaita", "/usr/share/icons/hicolor"},
         .sealed = {"/usr/{LIB}", "/usr/share", "/etc", "/usr"}},
        // libltdl opens modules by name along a search path of its own,
        // which takes LD_LIBRARY_PATH as it stands and the machine's library
        // directories: the bundled loader's sealing would not see those
        // opens. It carries nothing: the modules are found by the recipe of
        // the library that asks for them.
        {.name = "libltdl",
         .objects = {"libltdl.so.*"},
         .variables = {{"LTDL_LIBRARY_PATH", {}}, {"LD_LIBRARY_PATH", {}}},
         .sealed = {"/lib:/usr/lib:*", "/usr/lib:*"}},
    };
    return table;
}

std::string expand_lib(std::string_view pattern, const MachineProfile& machine)
{
    std::string text(pattern);
    const std::string token = "{LIB}";
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + machine.lib.size()))
        text.replace(at, token.size(), machine.lib);
    return text;
}

std::vector<std::string> expand_lib(const std::vector<std::string_view>& patterns, const MachineProfile& machine)
{
    std::vector<std::string> expanded;
    for (std::string_view pattern : patterns)
        expanded.push_back(expand_lib(pattern, machine));
    return expanded;
}

bool matches(const std::string& pattern, const std::string& text)
{
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& text)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(pattern, text); });
}

// Every whole NUL-terminated string in bytes that starts with '/' and fits
// a path (PATH_SIZE_MAX with its NUL), but for "/" alone.
std::vector<std::string> absolute_strings(std::span<const std::byte> bytes)
{
    std::vector<std::string> found;
    for (const std::string_view string : whole_strings(bytes, '/'))
        if (string.size() > 1 && string.size() < PATH_SIZE_MAX)
            found.emplace_back(string);
    return found;
}

bool is_path_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

} // namespace

std::string PluginVariable::private_name() const
{
    // Only the first two bytes change: a linker may keep another string as
    // the tail of this one ("LIB" of "PERL5LIB"), which must stay.
    if (name.size() <= PRIVATE_PREFIX.size())
        return std::string(name);
    return std::string(PRIVATE_PREFIX) + std::string(name.substr(PRIVATE_PREFIX.size()));
}

bool owned_by_recipe(std::string_view path, const MachineProfile& machine)
{
    static const auto patterns = [] {
        std::vector<std::pair<Machine, std::string>> all;
        for (const Machine each : machines()) {
            const MachineProfile& profile = machine_profile(each);
            for (const PluginRecipe& recipe : plugin_recipes()) {
                std::vector<std::string_view> named;
                for (const auto* list : {&recipe.compiled, &recipe.carried, &recipe.filled, &recipe.edited,
                                         &recipe.redirected, &recipe.sealed})
                    named.insert(named.end(), list->begin(), list->end());
                for (const PluginVariable& variable : recipe.variables)
                    named.insert(named.end(), variable.value.begin(), variable.value.end());
                for (std::string_view text : named) {
                    if (!text.empty() && text.front() == '=')
                        text.remove_prefix(1);
                    for (std::string part : split_path_list(expand_lib(text, profile))) {
                        // A directory's own pattern ("/usr/share/perl/*") names it too.
                        if (part.size() > 2 && part.ends_with("/*"))
                            part.resize(part.size() - 2);
                        while (part.size() > 1 && part.back() == '/')
                            part.pop_back();
                        // Whole top directories that a recipe seals ("/usr/lib"
                        // of libltdl's list, GTK's "/usr/share") are no family's.
                        const bool broad = std::count(part.begin(), part.end(), '/') <= 1 ||
                                           stays_on_machine(part, true, false, profile).has_value();
                        if (part.size() > 1 && part.front() == '/' && !broad)
                            all.emplace_back(each, part);
                    }
                }
            }
        }
        return all;
    }();
    const std::string text(path);
    for (const auto& [each, pattern] : patterns)
        if (each == machine.machine && (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ||
                                        ::fnmatch((pattern + "/*").c_str(), text.c_str(), 0) == 0))
            return true;
    return false;
}

std::span<const PluginRecipe> plugin_recipes()
{
    return recipes();
}

std::vector<PluginMatch> match_plugin_recipes(std::span<const std::byte> bytes, const std::vector<std::string>& names,
                                              const MachineProfile& machine)
{
    std::vector<PluginMatch> found;
    std::vector<std::string> strings;
    bool scanned = false;
    for (const PluginRecipe& recipe : plugin_recipes()) {
        const std::vector<std::string> objects(recipe.objects.begin(), recipe.objects.end());
        const bool named = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& name) { return matches_any(objects, name); });
        if (!named || recipe.variables.empty() || string_hold(bytes, recipe.variables.front().name) != StringHold::whole)
            continue;
        if (!scanned) {
            strings = absolute_strings(bytes);
            scanned = true;
        }
        PluginMatch match;
        match.recipe = &recipe;
        const std::vector<std::string> compiled_patterns = expand_lib(recipe.compiled, machine);
        const std::vector<std::string> sealed_patterns = expand_lib(recipe.sealed, machine);
        for (const std::string& text : strings) {
            const bool compiled = matches_any(compiled_patterns, text);
            const bool sealed = matches_any(sealed_patterns, text);
            if (compiled && std::find(match.paths.begin(), match.paths.end(), text) == match.paths.end())
                match.paths.push_back(text);
            else if (sealed && std::find(match.sealed.begin(), match.sealed.end(), text) == match.sealed.end())
                match.sealed.push_back(text);
        }
        if (match.paths.empty() && match.sealed.empty() && !recipe.by_variable)
            continue;
        match.carried = expand_lib(recipe.carried, machine);
        match.filled = expand_lib(recipe.filled, machine);
        match.edited = expand_lib(recipe.edited, machine);
        match.redirected = expand_lib(recipe.redirected, machine);
        found.push_back(std::move(match));
    }
    return found;
}

std::string plugin_variable_value(const PluginVariable& variable, const std::vector<std::string>& carried,
                                  const MachineProfile& machine)
{
    std::vector<std::string> entries;
    for (std::string_view pattern : variable.value) {
        const std::string expanded = expand_lib(pattern, machine);
        if (!expanded.empty() && expanded.front() == '=') {
            if (std::find(entries.begin(), entries.end(), expanded.substr(1)) == entries.end())
                entries.push_back(expanded.substr(1));
            continue;
        }
        for (const std::string& path : carried)
            if (matches(expanded, path) && std::find(entries.begin(), entries.end(), path) == entries.end())
                entries.push_back(path);
    }
    std::string value;
    for (const std::string& path : entries)
        value += (value.empty() ? "" : ":") + std::string(START_DIRECTORY_TOKEN) + path;
    return value;
}

std::vector<std::string> apply_plugin_recipe(std::vector<std::byte>& bytes, const PluginMatch& match)
{
    std::vector<std::string> unheld;
    for (const PluginVariable& variable : match.recipe->variables)
        if (string_hold(bytes, variable.name) == StringHold::tail_only)
            unheld.emplace_back(variable.name);
        else
            replace_whole_strings(bytes, variable.name, variable.private_name());
    for (const std::vector<std::string>* list : {&match.paths, &match.sealed})
        for (const std::string& path : *list)
            seal_whole_strings(bytes, path);
    for (std::string_view path : match.recipe->embedded) {
        const std::string element = ">" + std::string(path) + "<";
        const std::string sealed = ">" + sealed_path(path) + "<";
        std::string_view now(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (std::size_t at = now.find(element); at != std::string_view::npos; at = now.find(element, at + 1))
            std::memcpy(bytes.data() + at, sealed.data(), sealed.size());
    }
    return unheld;
}

std::string fill_bundle_paths(std::string_view text, const std::vector<std::string>& paths, std::size_t* count,
                              std::span<const std::pair<std::string_view, std::string_view>> rewrites)
{
    std::string filled;
    std::size_t made = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t longest = 0;
        if (at == 0 || !(is_path_character(text[at - 1]) || text[at - 1] == '/'))
            for (const std::string& path : paths) {
                if (path.size() <= longest || text.compare(at, path.size(), path) != 0)
                    continue;
                const std::size_t end = at + path.size();
                if (end < text.size() && is_path_character(text[end]))
                    continue;
                longest = path.size();
            }
        if (longest == 0) {
            filled += text[at++];
            continue;
        }
        filled += START_DIRECTORY_TOKEN;
        filled.append(text.substr(at, longest));
        at += longest;
        ++made;
    }
    for (const auto& [from, to] : rewrites)
        for (std::size_t at = filled.find(from); at != std::string::npos; at = filled.find(from, at + to.size())) {
            filled.replace(at, from.size(), to);
            ++made;
        }
    if (count != nullptr)
        *count = made;
    return filled;
}

} // namespace zirven
