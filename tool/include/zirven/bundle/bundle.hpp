// Bundling a dynamically linked program with everything the dynamic loader
// would load for it: its library closure, the loader itself, and what glibc
// loads on its own (libgcc_s.so.1, gconv modules). Collected from the files
// alone, following the loader's own search rules (library_search.hpp), for
// x86-64 and aarch64 programs alike; nothing is run.
#pragma once

#include "zirven/archive/app_dir.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zirven {

// What to bundle: either a single program (--program) or an application
// directory (APPDIR --main REL --bundle), plus added files and directories.
struct BundleRequest {
    std::filesystem::path program;   // --program; empty with an application directory
    std::filesystem::path app_dir;   // APPDIR
    std::string main_path;           // --main, with app_dir
    std::vector<std::string> adds;   // --add SRC:DEST, as given
    std::vector<std::string> adds_as_is;  // --add-as-is SRC:DEST: carried byte for byte
    // --root: the tree (of this machine or another) that the program, the
    // libraries, the loader, the gconv modules and etc/ld.so.cache are
    // looked up in, as its own machine would; empty for this machine's "/".
    // The application directory and --add's sources stay paths of this
    // machine.
    std::filesystem::path root;
    // --no-gconv: no gconv modules even where an object imports iconv_open
    // (the bundled libc is still kept from the machine's).
    bool leave_out_gconv = false;
    // --exclude PATH: compiled-in paths (and what lies below them) that stay
    // the machine's although the bundle could carry them.
    std::vector<std::string> excludes = {};
    // --exclude PATTERN: what of the application directory is left out.
    EntryExcludes entry_excludes = {};
    // Told of each step as it begins (pack -v); empty: nobody is told.
    std::function<void(const std::string&)> step = {};
};

// One line of a bundle's plan: what lands where, and why.
struct BundlePlanLine {
    std::string name;                 // inside the bundle
    std::filesystem::path source;     // where it comes from
    std::string why;                  // "program", "needed by bin/jq (ld.so.cache)", ...
};

struct DynamicFacts;

// What glibc the bundle carries and what it asks of it, learnt object by
// object: when the bundle is made, and when list reads a packed one.
struct BundleGlibc {
    std::string release;         // "2.36"; empty when the bundle carries no libc
    std::string highest_needed;  // "GLIBC_2.34": the highest version any bundled object asks for
    std::string oldest_kernel;   // "3.2.0": from libc.so.6's ABI note

    // The bundled libc's name in the bundle ("lib/libc.so.6").
    static const std::string& libc_name();
    // Raises highest_needed to the highest GLIBC_2 version that an object
    // with facts asks for.
    void add_versions_needed(const DynamicFacts& facts);
    // Reads release and oldest_kernel from the bundled libc's image.
    void read_libc(std::span<const std::byte> image);
};

// A bundle laid out for packing. Rewritten copies live in a private staging
// directory that goes with the object.
class Bundle {
public:
    ~Bundle();
    Bundle(Bundle&&) noexcept;
    Bundle& operator=(Bundle&&) noexcept;

    // The entries to pack, the program first; executables that start with
    // the bundled loader carry AppEntry::loader_slot.
    const std::vector<AppEntry>& entries() const;
    // Everything that the bundle carries because of an ELF object, in order
    // of discovery, and a line per added file tree.
    const std::vector<BundlePlanLine>& plan() const;
    const BundleGlibc& glibc() const;
    // The bundle carries gconv modules: the launcher must point the bundled
    // libc at them.
    bool carries_gconv() const;
    // Lines for the user: what was carried differently from the request's
    // wording (a static program, which has nothing to bundle; gconv modules
    // left out).
    const std::vector<std::string>& notes() const;
    // Start arguments that the bundle puts before the caller's (a script
    // main run by the bundled interpreter).
    const std::vector<std::string>& start_arguments() const;
    // What the recipes of plugin_recipes.hpp ask of the launcher: the
    // "NAME=value" texts it sets ("{BUNDLE}" standing for the directory the
    // bundle runs from) and the entries whose "{BUNDLE}" it replaces as it
    // unpacks them.
    const std::vector<std::string>& environment() const;
    const std::vector<std::string>& filled_entries() const;
    // The absolute paths compiled into the bundle's objects that it carries
    // at the same paths inside, and that its redirection library leads into
    // the bundle (format.h); empty when it carries none.
    const std::vector<std::string>& redirected_paths() const;

    struct State;

private:
    friend Bundle collect_bundle(const BundleRequest&, bool);
    explicit Bundle(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Collects the bundle of request. With rewrite, the ELF objects are copied
// into a staging directory and rewritten (an interpreter slot, DT_RPATH into
// the bundle); without it (--dry-run) nothing is written. A library that
// cannot be found is an Error naming it and the object that needs it.
Bundle collect_bundle(const BundleRequest& request, bool rewrite);

// What bundling changed in the ELF object at name in a bundle, read back from
// its bytes: "interpreter" (the PT_INTERP room that the launcher fills as it
// unpacks), "rpath" (a DT_RPATH that ends in the bundle's library
// directory), "sealed" (a loader or libc whose names of the machine's files
// lead nowhere). Empty for what is carried as it is (data, static programs,
// --add-as-is, objects of another machine).
std::vector<std::string> bundle_rewrites(const std::string& name, std::span<const std::byte> bytes);

} // namespace zirven
