// glibc's own rules for a bundle: its libraries come from the loader's own
// build alone, the root's layout (its $LIB, its gconv directory) is learnt
// from the root's libc, and what glibc loads by itself comes along: the
// unwinder, and gconv modules for an object that imports iconv_open.
#include "bundle_collect.hpp"

#include "zirven/format.h"
#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"

#include <set>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The libraries of the glibc build itself, its loader aside (the machine's
// profile names it): they must all come from the one build that the loader
// belongs to, since they share GLIBC_PRIVATE symbols.
const std::set<std::string, std::less<>> GLIBC_LIBRARIES = {
    "libc.so.6",          "libm.so.6",         "libmvec.so.1",           "libpthread.so.0",   "libdl.so.2",
    "librt.so.1",         "libresolv.so.2",    "libutil.so.1",           "libanl.so.1",       "libBrokenLocale.so.1",
    "libthread_db.so.1",  "libc_malloc_debug.so.0", "libnss_files.so.2", "libnss_dns.so.2",   "libnss_compat.so.2",
    "libnss_hesiod.so.2"};

// glibc loads it by itself for pthread_cancel, pthread_exit and backtraces.
constexpr const char* UNWINDER = "libgcc_s.so.1";

} // namespace

bool ClosureCollector::is_glibc_library(std::string_view file)
{
    return GLIBC_LIBRARIES.count(file) != 0;
}

bool ClosureCollector::carries_glibc() const
{
    return !s_.loader_name.empty() && fs::path(s_.loader_name).filename() == s_.machine->loader;
}

// Where the root keeps glibc, learnt from the root itself rather than
// taken from Debian's layout: $LIB (and the recipes' {LIB}) is the
// directory of its libc below "/" or "/usr" ("lib/x86_64-linux-gnu" on
// Debian, "lib64" on Fedora's, "lib" on Arch's), and the gconv
// directory is the one its libc was built with, which the libc names
// with its module cache after it. The machine's profile is kept for what
// the root does not say.
void ClosureCollector::learn_root_layout()
{
    s_.root_machine = *s_.machine;
    const std::optional<fs::path> libc = root_.real(glibc_dir_ / "libc.so.6");
    if (!libc)
        return;
    if (const std::optional<fs::path> inside = path_in_root(libc->parent_path())) {
        std::string lib = normal_path(inside->string());
        for (const std::string_view prefix : {"/usr/", "/"})
            if (lib.rfind(prefix, 0) == 0) {
                lib = lib.substr(prefix.size());
                break;
            }
        if (!lib.empty()) {
            s_.root_lib = lib;
            s_.root_machine.lib = s_.root_lib;
        }
    }
    root_libc_.emplace(*libc, read_file(*libc));
    const std::string cache = "/gconv-modules.cache";
    for (const CompiledPath& named : compiled_paths(root_libc_->second)) {
        const std::string& path = named.string;
        if (path.size() > cache.size() && path.compare(path.size() - cache.size(), cache.size(), cache) == 0) {
            s_.root_gconv = path.substr(0, path.size() - cache.size());
            s_.root_machine.gconv_dir = s_.root_gconv;
            break;
        }
    }
    s_.machine = &s_.root_machine;
    const LibrarySearch::Loader kind = LibrarySearch::Loader::glibc;
    search_.emplace(root_, *s_.machine, kind);
}

// The unwinder that glibc loads by itself, once the queue has run dry in a
// bundle that carries glibc; once.
void ClosureCollector::add_unwinder()
{
    if (!carries_glibc() || unwinder_added_)
        return;
    unwinder_added_ = true;
    // Opened by libc (dlopen), whose chain of loaders leads to the program.
    const std::string& libc = BundleGlibc::libc_name();
    resolve(UNWINDER, "glibc (for thread cancellation and unwinding)", s_.items.count(libc) != 0 ? libc : s_.main_name);
}

// glibc's gconv modules, which iconv_open loads by itself: those of the
// machine's libc, in the tree.
void ClosureCollector::add_gconv(const std::string& needer)
{
    if (s_.gconv)
        return;
    if (s_.no_gconv) {
        if (!gconv_noted_)
            s_.notes.push_back("gconv modules left out (--no-gconv): " + in_quotes(needer) +
                               " imports iconv_open, which then knows only glibc's built-in conversions");
        gconv_noted_ = true;
        return;
    }
    s_.gconv = true;
    const fs::path named = root_.host(s_.machine->gconv_dir);
    const std::optional<fs::path> dir = root_.real(named);
    std::error_code error;
    if (!dir || !fs::is_directory(*dir, error))
        throw Error("glibc's gconv modules, which " + in_quotes(needer) + " may load through iconv_open, are not in " +
                    shown(named));
    const std::string prefix = BUNDLE_GCONV_DIR;
    const std::size_t files = add_tree(*dir, prefix, TreeLinks::kept);
    s_.plan.push_back({prefix + "/", *dir,
                       "gconv modules (" + std::to_string(files) + " files): " + needer + " imports iconv_open"});
}

void ClosureCollector::summarize_glibc()
{
    for (const auto& [name, item] : s_.items)
        if (item.facts)
            s_.glibc.add_versions_needed(*item.facts);
    if (s_.glibc.release.empty())
        read_bundled_libc(); // one that only the redirection library needs
}

void ClosureCollector::read_bundled_libc()
{
    const auto libc = s_.items.find(BundleGlibc::libc_name());
    if (libc == s_.items.end())
        return;
    // The bundle's libc is the root's as a rule, read already; an
    // application directory may carry one of its own.
    if (root_libc_ && root_libc_->first == libc->second.source)
        s_.glibc.read_libc(root_libc_->second);
    else
        s_.glibc.read_libc(read_file(libc->second.source));
}

} // namespace zirven
