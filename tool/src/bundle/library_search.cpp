/*
 * Finds the file that a dynamic loader would load for a needed library name, either on this
 * machine or in a directory tree that stands for another one. SearchRoot turns paths inside the
 * tree into host paths and resolves links so that absolute targets stay in the tree.
 * LibrarySearch::find walks the places in the order of the chosen loader, glibc or musl, and has
 * usable test each candidate until one fits. The loader cache and musl's path list are read on
 * first need and then kept, so later changes to those files are not seen by the same object.
 */
#include "zirven/bundle/library_search.hpp"

#include <algorithm>

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/bundle/loader_cache.hpp"
#include "zirven/system/posix_io.hpp"

#include <array>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int LINK_LIMIT = 40;

// inside (absolute) below top, each link followed with top as "/".
std::optional<fs::path> follow_below(const fs::path& top, const fs::path& inside)
{
    // A stack in reverse order: pushing "usr/lib/x" stores x, lib, usr, and usr is popped first. A
    // link's target is pushed on top, so it is walked before the parts that followed the link.
    std::vector<std::string> pending;  // the parts still to walk, the next one last
    auto push = [&pending](const fs::path& path) {
        std::vector<std::string> parts;
        for (const fs::path& part : path.relative_path())
            parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(inside);
    fs::path done = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            done = done.parent_path();  // "/" stays "/": the tree's top is its root
            continue;
        }
        const fs::path next = done / part;
        // relative_path drops the leading slash. Joining an absolute path would replace top
        // altogether and look at the host's own file.
        const fs::path on_host = top / next.relative_path();
        struct stat status {};
        if (::lstat(on_host.c_str(), &status) != 0)
            return std::nullopt;
        if (!S_ISLNK(status.st_mode)) {
            done = next;
            continue;
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(on_host, error);
        // Forty links may be followed and the next one fails, which also ends a cycle such as a ->
        // b -> a.
        if (error || ++links > LINK_LIMIT)
            return std::nullopt;
        // A relative target goes on from done, which is still the directory holding the link. An
        // absolute one starts again at the tree's root, so "/usr/lib" in a link never leaves top.
        if (target.is_absolute())
            done = "/";
        push(target);
    }
    return done == "/" ? top : top / done.relative_path();
}

// Looks for the same two spellings that expand_tokens replaces.
bool has_origin(const std::string& entry)
{
    return entry.find("$ORIGIN") != std::string::npos || entry.find("${ORIGIN}") != std::string::npos;
}

} // namespace

// Throws when top is no directory. The canonical form matters later: real compares paths with top_
// as text, and host builds its paths from it.
SearchRoot::SearchRoot(const fs::path& top)
{
    std::error_code error;
    if (!fs::is_directory(top, error))
        throw Error("--root " + in_quotes(top) + " is not a directory");
    top_ = fs::canonical(top);
}

// With top_ "/srv/tree", "/usr/lib" becomes "/srv/tree/usr/lib". A relative path is returned
// unchanged.
fs::path SearchRoot::host(const fs::path& inside) const
{
    return inside.is_absolute() ? top_ / inside.relative_path() : inside;
}

// Takes a host path. With top_ "/srv/tree", "/srv/tree/usr/lib/x" gives "usr/lib/x" and is
// followed inside the tree, while "/srv/other" gives "../other" and is followed from the host's
// root. Nothing is returned when a component is missing.
std::optional<fs::path> SearchRoot::real(const fs::path& path) const
{
    const fs::path absolute = fs::absolute(path).lexically_normal();
    const fs::path below = absolute.lexically_relative(top_);
    if (top_ != "/" && !below.empty() && *below.begin() != "..")
        return follow_below(top_, fs::path("/") / below);
    return follow_below("/", absolute);
}

LibrarySearch::LibrarySearch(SearchRoot root, const MachineProfile& machine, Loader loader)
    : root_(std::move(root)), machine_(machine), loader_(loader)
{
}

// Names that musl's loader answers itself, without a file. The dot in each part keeps longer names
// out: "libc.so" matches "c.", but "libcrypt.so.1" does not.
bool musl_builtin(const std::string& needed)
{
    if (needed.rfind("lib", 0) != 0)
        return false;
    for (const std::string_view part : {"c.", "pthread.", "rt.", "m.", "dl.", "util.", "xnet."})
        if (needed.compare(3, part.size(), part) == 0)
            return true;
    return false;
}

// Unlike the glibc search, this one uses the DT_RUNPATH of every object in the chain, not just the
// first one's, and lets it replace that object's DT_RPATH.
std::optional<FoundLibrary> LibrarySearch::find_for_musl(const std::string& needed, std::span<const SearchObject> chain)
{
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const DynamicFacts& facts = *chain[i].facts;
        const std::optional<std::string>& list = facts.runpath ? facts.runpath : facts.rpath;
        if (!list)
            continue;
        const std::string how = std::string(i == 0 ? "its" : "the") + (facts.runpath ? " DT_RUNPATH" : " DT_RPATH") +
                                (i == 0 ? "" : " of " + chain[i].name);
        if (std::optional<FoundLibrary> found = in_list(needed, *list, chain[i].origin, how))
            return found;
    }
    if (!musl_path_) {
        // The default holds only while there is no path file; a file that can be read replaces it
        // whole, even when empty.
        musl_path_ = "/lib:/usr/local/lib:/usr/lib";
        const std::string file = "/etc/ld-musl-" + std::string(machine_.platform) + ".path";
        if (std::optional<fs::path> real = root_.real(root_.host(file))) {
            try {
                const std::vector<std::byte> bytes = read_whole_file(*real, "", FileKinds::regular_only);
                std::string list(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                std::replace(list.begin(), list.end(), '\n', ':');
                musl_path_ = list;
            } catch (const Error&) {
                // Unreadable: musl's loader then searches nothing more, and neither does this.
                musl_path_ = "";
            }
        }
    }
    for (const std::string& dir : split_path_list(*musl_path_)) {
        const fs::path candidate = root_.host(dir) / needed;
        if (std::optional<fs::path> real = usable(candidate))
            return FoundLibrary{candidate, *real, "musl's search path"};
    }
    return std::nullopt;
}

// Returns the resolved path if the file is an ELF object with dynamic facts for the wanted
// machine. A library for another machine is passed over, so the search goes on to the next
// directory.
std::optional<fs::path> LibrarySearch::usable(const fs::path& path) const
{
    std::optional<fs::path> real = root_.real(path);
    if (!real)
        return std::nullopt;
    struct stat status {};
    // O_NONBLOCK keeps the open from waiting on a FIFO of that name; fstat then refuses whatever
    // is not a regular file.
    Fd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // Four bytes settle whether this is ELF, so other files, such as linker scripts, are not read
    // whole.
    std::array<std::byte, 4> head{};
    if (read_some(fd.get(), head) != 4 || !is_elf(head))
        return std::nullopt;
    std::vector<std::byte> bytes = read_whole_file(*real, "", FileKinds::regular_only);
    std::optional<DynamicFacts> facts = read_dynamic_facts(bytes, in_quotes(*real));
    if (!facts || facts->machine != machine_.e_machine)
        return std::nullopt;
    return real;
}

std::optional<FoundLibrary> LibrarySearch::in_list(const std::string& needed, const std::string& list,
                                                   const fs::path& origin, const std::string& how) const
{
    for (const std::string& entry : split_path_list(list)) {
        // $ORIGIN names where the object is on this machine; every other
        // directory is one of the tree's machine.
        const std::string expanded = expand_tokens(entry, origin.native(), machine_);
        const fs::path dir = has_origin(entry) ? fs::path(expanded) : root_.host(expanded);
        // Tested after expansion, so an $ORIGIN that lies in such a directory is passed over as
        // well.
        if (dir.native().find("glibc-hwcaps") != std::string::npos)
            continue;
        const fs::path candidate = dir / needed;
        if (std::optional<fs::path> real = usable(candidate))
            return FoundLibrary{candidate, *real, how};
    }
    return std::nullopt;
}

// The chain must not be empty: its front is the object that asks, and the rest are consulted for
// their DT_RPATH.
std::optional<FoundLibrary> LibrarySearch::find(const std::string& needed, std::span<const SearchObject> chain)
{
    if (loader_ == Loader::musl)
        return find_for_musl(needed, chain);
    const SearchObject& asking = chain.front();
    const DynamicFacts& facts = *asking.facts;
    // A DT_RUNPATH in the asking object switches off the DT_RPATH of the whole chain, not just its
    // own.
    if (!facts.runpath) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const DynamicFacts& loader = *chain[i].facts;
            if (loader.runpath || !loader.rpath)
                continue;  // a DT_RUNPATH puts the object's DT_RPATH out of use
            const std::string how = i == 0 ? "its DT_RPATH" : "the DT_RPATH of " + chain[i].name;
            if (std::optional<FoundLibrary> found = in_list(needed, *loader.rpath, chain[i].origin, how))
                return found;
        }
    }
    if (facts.runpath)
        if (std::optional<FoundLibrary> found = in_list(needed, *facts.runpath, asking.origin, "its DT_RUNPATH"))
            return found;
    if ((facts.flags_1 & DF_1_NODEFLIB) != 0)
        return std::nullopt;
    if (!cache_) {
        // Set before reading, so a missing or unreadable cache leaves an empty map and is not
        // tried again.
        cache_.emplace();
        if (std::optional<fs::path> file = root_.real(root_.host("/etc/ld.so.cache"))) {
            try {
                const std::vector<std::byte> bytes = read_whole_file(*file, "", FileKinds::regular_only);
                *cache_ = parse_loader_cache(bytes, machine_.cache_flags);
            } catch (const Error&) {
                // An unreadable cache is none: the default directories alone, as the loader does.
            }
        }
    }
    // An entry whose file is gone or does not fit is no final answer; the default directories are
    // still tried.
    if (auto cached = cache_->find(needed); cached != cache_->end()) {
        const fs::path candidate = root_.host(cached->second);
        if (std::optional<fs::path> real = usable(candidate))
            return FoundLibrary{candidate, *real, "ld.so.cache"};
    }
    for (const std::string_view dir : machine_.default_dirs) {
        const fs::path candidate = root_.host(dir) / needed;
        if (std::optional<fs::path> real = usable(candidate))
            return FoundLibrary{candidate, *real, "default directory"};
    }
    return std::nullopt;
}

std::string expand_tokens(std::string entry, const std::string& origin, const MachineProfile& machine)
{
    auto replace = [&entry](std::string_view token, std::string_view value) {
        for (const std::string& form : {"${" + std::string(token) + "}", "$" + std::string(token)}) {
            std::size_t at = 0;
            while ((at = entry.find(form, at)) != std::string::npos) {
                entry.replace(at, form.size(), value);
                // Steps past the inserted value, so a value that contains the token itself cannot
                // make the loop endless.
                at += value.size();
            }
        }
    };
    replace("ORIGIN", origin);
    replace("LIB", machine.lib);
    replace("PLATFORM", machine.platform);
    return entry;
}

// Empty parts are dropped: "/a::/b:" gives "/a" and "/b", and an empty list gives no directories
// at all.
std::vector<std::string> split_path_list(const std::string& list)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = list.find(':', begin);
        std::string part = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty())
            parts.push_back(std::move(part));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

} // namespace zirven
