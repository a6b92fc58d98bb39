// Where the dynamic loader finds a library that an object needs, worked out
// from the files alone, in a tree of this machine or of another one (a root
// unpacked from another machine's packages), with that machine's profile.
//
// The order is the loader's: the DT_RPATH of the asking object and then of
// the objects that loaded it, up to the executable, when the asking object
// has no DT_RUNPATH (an object with a DT_RUNPATH has its DT_RPATH ignored
// wherever it stands in that chain); then the asking object's DT_RUNPATH;
// then, unless the asking object was linked with -z nodefaultlib, the cache
// file and the default directories. LD_LIBRARY_PATH is never used: it
// belongs to the packing machine's session, not to the bundle. A file of
// another machine or class on the way is passed over, as the loader does.
//
// musl's loader has an order of its own: the DT_RUNPATH (else DT_RPATH) of
// the asking object and of each object that loaded it, up to the
// executable; then the directories that the root's
// /etc/ld-musl-<machine>.path lists (':' or a line between them), or
// "/lib:/usr/local/lib:/usr/lib" without that file. It has no cache, and
// the names of its own parts (libc.so, libm.so, libpthread.so, ...) are
// itself: musl_builtin says which.
#pragma once

#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/elf/machine.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zirven {

// A tree of files as a machine sees it from its "/": this machine's own
// root, or another machine's below a directory of this one.
class SearchRoot {
public:
    // top is the directory that the tree's machine sees as "/". Throws
    // Error "--root '<top>' is not a directory" when it is none.
    explicit SearchRoot(const std::filesystem::path& top);

    const std::filesystem::path& top() const noexcept { return top_; }
    // The path on this machine of the absolute path inside as the tree's
    // machine sees it; a relative path is returned as it is.
    std::filesystem::path host(const std::filesystem::path& inside) const;
    // The file that path (on this machine) names, every link followed as the
    // tree's machine would follow it: for a path inside the tree, an
    // absolute target and ".." stay within the tree. Nothing when a part of
    // the path is missing or the links loop.
    std::optional<std::filesystem::path> real(const std::filesystem::path& path) const;

private:
    std::filesystem::path top_;  // canonical
};

// An object that asks for a library, or one that loaded it.
struct SearchObject {
    std::string name;                // as reasons name it: "bin/jq"
    const DynamicFacts* facts;       // never null
    std::filesystem::path origin;    // $ORIGIN: the directory (on this machine) it was loaded from
};

struct FoundLibrary {
    std::filesystem::path path;  // on this machine, as found: its directory is the library's $ORIGIN
    std::filesystem::path real;  // the file itself, links followed (SearchRoot::real)
    std::string how;             // "its DT_RPATH", "the DT_RPATH of bin/jq", "its DT_RUNPATH",
                                 // "ld.so.cache", "default directory"
};

class LibrarySearch {
public:
    enum class Loader { glibc, musl };

    LibrarySearch(SearchRoot root, const MachineProfile& machine, Loader loader = Loader::glibc);

    // The file that the loader would map for needed (a soname, no '/'),
    // asked for by chain.front(), which chain[1] loaded, and so on up to the
    // executable (chain.back()); nothing when it finds none. A damaged ELF
    // file on the way is an Error naming it.
    std::optional<FoundLibrary> find(const std::string& needed, std::span<const SearchObject> chain);

    // The real file of path (on this machine) if the loader would take it:
    // a 64-bit ELF object of this search's machine; nothing otherwise.
    std::optional<std::filesystem::path> usable(const std::filesystem::path& path) const;

    const SearchRoot& root() const noexcept { return root_; }
    const MachineProfile& machine() const noexcept { return machine_; }

private:
    std::optional<FoundLibrary> in_list(const std::string& needed, const std::string& list,
                                        const std::filesystem::path& origin, const std::string& how) const;

    std::optional<FoundLibrary> find_for_musl(const std::string& needed, std::span<const SearchObject> chain);

    SearchRoot root_;
    const MachineProfile& machine_;
    Loader loader_;
    std::optional<std::string> musl_path_;  // the root's musl search list, read at the first need
    std::optional<std::map<std::string, std::string>> cache_;  // read at the first need
};

// entry of a search path with $ORIGIN (or ${ORIGIN}) replaced by origin and
// $LIB and $PLATFORM by the machine's.
std::string expand_tokens(std::string entry, const std::string& origin, const MachineProfile& machine);

// Whether musl's loader takes needed (a soname) for itself: "lib" followed
// by one of c, pthread, rt, m, dl, util, xnet and then a '.' ("libc.so",
// Alpine's "libc.musl-x86_64.so.1", "libm.so.6").
bool musl_builtin(const std::string& needed);

// The non-empty entries of a colon-separated search path.
std::vector<std::string> split_path_list(const std::string& list);

} // namespace zirven
