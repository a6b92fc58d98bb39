#include "zirven/bundle.hpp"

#include "zirven/elf_dynamic.hpp"
#include "zirven/elf_file.hpp"
#include "zirven/entry_name.hpp"
#include "zirven/error.hpp"
#include "zirven/format.h"
#include "zirven/formatting.hpp"
#include "zirven/pending_output.hpp"
#include "zirven/posix_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zirven {
namespace fs = std::filesystem;

namespace {

// Where the bundle keeps what it collects.
constexpr const char* LIBRARY_DIR = "lib";
constexpr const char* PROGRAM_DIR = "bin";

// The machine's search path after the cache (Debian's multiarch loader; what
// "ld.so --help" lists as the system search path, and the lib64 pair that
// other distributions use).
const char* const DEFAULT_DIRS[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                                    "/lib", "/usr/lib"};

// The libraries of the glibc build itself: they must all come from the one
// build that the loader belongs to, since they share GLIBC_PRIVATE symbols.
const std::set<std::string> GLIBC_LIBRARIES = {
    "ld-linux-x86-64.so.2", "libc.so.6",        "libm.so.6",          "libmvec.so.1",     "libpthread.so.0",
    "libdl.so.2",           "librt.so.1",       "libresolv.so.2",     "libutil.so.1",     "libanl.so.1",
    "libBrokenLocale.so.1", "libthread_db.so.1", "libc_malloc_debug.so.0", "libnss_files.so.2", "libnss_dns.so.2",
    "libnss_compat.so.2",   "libnss_hesiod.so.2"};

// glibc loads it by itself for pthread_cancel, pthread_exit and backtraces.
constexpr const char* UNWINDER = "libgcc_s.so.1";

std::string shown(const fs::path& path)
{
    return in_quotes(path.native());
}

// The loader's cache: soname -> path, for 64-bit x86-64 libraries without a
// hardware-capability subdirectory (the glibc-hwcaps variants need a newer
// processor than the bundle may meet).
std::map<std::string, std::string> read_loader_cache(const fs::path& file)
{
    std::map<std::string, std::string> found;
    std::vector<std::byte> bytes;
    try {
        bytes = read_whole_file(file, "", FileKinds::regular_only);
    } catch (const Error&) {
        return found;  // no cache: the default directories alone, as the loader does
    }
    constexpr std::string_view magic = "glibc-ld.so.cache1.1";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t start = text.find(magic);
    if (start == std::string_view::npos)
        return found;
    constexpr std::size_t header_size = 48;
    constexpr std::size_t entry_size = 24;
    if (!fits(start, header_size, bytes.size()))
        return found;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + start + magic.size(), sizeof count);
    auto string_at = [&](std::uint32_t offset) -> std::optional<std::string> {
        // Offsets count from the start of the new format's header.
        std::size_t at = start + offset;
        if (at >= text.size())
            return std::nullopt;
        std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(text.substr(at, end - at));
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = start + header_size + std::size_t{i} * entry_size;
        if (!fits(at, entry_size, bytes.size()))
            break;
        std::int32_t flags = 0;
        std::uint32_t key = 0, value = 0;
        std::uint64_t hwcap = 0;
        std::memcpy(&flags, bytes.data() + at, 4);
        std::memcpy(&key, bytes.data() + at + 4, 4);
        std::memcpy(&value, bytes.data() + at + 8, 4);
        std::memcpy(&hwcap, bytes.data() + at + 16, 8);
        constexpr std::int32_t elf_libc6 = 0x0003, x8664_lib64 = 0x0300;
        if ((flags & 0xff) != elf_libc6 || (flags & 0xff00) != x8664_lib64 || hwcap != 0)
            continue;
        std::optional<std::string> name = string_at(key), path = string_at(value);
        if (name && path && path->find("/glibc-hwcaps/") == std::string::npos)
            found.emplace(*name, *path);  // the first one listed wins, as in the loader
    }
    return found;
}

// $ORIGIN, $LIB and $PLATFORM in one search path entry.
std::string expand_tokens(std::string entry, const fs::path& origin)
{
    auto replace = [&entry](std::string_view token, const std::string& value) {
        for (const std::string& form : {"${" + std::string(token) + "}", "$" + std::string(token)}) {
            std::size_t at;
            while ((at = entry.find(form)) != std::string::npos)
                entry.replace(at, form.size(), value);
        }
    };
    replace("ORIGIN", origin.native());
    replace("LIB", "lib/x86_64-linux-gnu");
    replace("PLATFORM", "x86_64");
    return entry;
}

std::vector<std::string> split_path_list(const std::string& list)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = list.find(':', begin);
        std::string part = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty())
            parts.push_back(part);
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

struct Item {
    fs::path source;              // what is packed (a canonical path for collected libraries)
    AppEntry::Kind kind = AppEntry::Kind::file;
    std::string link_target;
    std::optional<DynamicFacts> facts;
    fs::path origin;              // the directory the loader would see the object in ($ORIGIN)
    bool loader = false;
};

std::vector<std::byte> read_file(const fs::path& path)
{
    return read_whole_file(path, "", FileKinds::regular_only);
}

bool starts_like_elf(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return false;
    std::array<std::byte, 4> head{};
    return read_some(fd.get(), head) == 4 && is_elf(head);
}

// A DEST of --add, or the main program's place: relative, normal, not above the root.
std::string bundle_name(const std::string& given, const std::string& what)
{
    fs::path path = fs::path(given).lexically_normal();
    if (given.empty() || path.is_absolute() || path.empty() || *path.begin() == ".." || path == ".")
        throw Error(what + " " + in_quotes(given) + " must be a relative path inside the bundle");
    std::string name = path.generic_string();
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    check_entry_name(name);
    return name;
}

// Runs argv (argv[0] looked up in PATH) and waits; an Error when it cannot
// be started or does not exit with status 0.
void run_tool(const std::vector<std::string>& arguments, const std::string& purpose)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error == ENOENT)
        throw Error(arguments[0] + " is needed to " + purpose + " and is not installed (Debian package " +
                    arguments[0] + ")");
    if (error != 0)
        throw_system_error("cannot start " + arguments[0], error);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw_system_error("cannot wait for " + arguments[0], errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Error(arguments[0] + " failed to " + purpose);
}

// A private directory that goes with its owner, and with the process
// should a signal end it.
std::unique_ptr<PendingDirectory> make_staging_directory()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::make_unique<PendingDirectory>(std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                                              "/zirven-bundle-XXXXXX");
}

} // namespace

struct Bundle::State {
    std::map<std::string, Item> items;
    std::string main_name;
    std::vector<AppEntry> entries;
    std::vector<BundlePlanLine> plan;
    BundleGlibc glibc;
    bool gconv = false;
    std::unique_ptr<PendingDirectory> staging;
};

namespace {

class Collector {
public:
    explicit Collector(Bundle::State& state) : s_(state) {}

    void add_program(const fs::path& program)
    {
        struct stat status {};
        if (::stat(program.c_str(), &status) != 0)
            throw_system_error("--program " + shown(program), errno);
        if (!S_ISREG(status.st_mode))
            throw Error("--program " + shown(program) + " is not a regular file");
        fs::path real = fs::canonical(program);
        s_.main_name = std::string(PROGRAM_DIR) + "/" + program.filename().string();
        check_entry_name(s_.main_name);
        // $ORIGIN of the program is where /proc/self/exe leads: the real file.
        add_file(s_.main_name, real, real.parent_path(), "program");
    }

    void add_app_dir(const fs::path& app_dir, const std::string& main_path)
    {
        check_app_dir(app_dir);
        s_.main_name = resolve_main(app_dir, main_path);
        for (AppEntry& entry : collect_app_entries(app_dir, s_.main_name)) {
            if (entry.kind == AppEntry::Kind::symlink)
                add_link(entry.name, entry.source, entry.link_target);
            else
                add_file(entry.name, entry.source, entry.source.parent_path(), {});
        }
    }

    void add(const std::string& argument)
    {
        const std::size_t colon = argument.rfind(':');
        if (colon == std::string::npos)
            throw Error("--add " + in_quotes(argument) + " must be SOURCE:DEST");
        const fs::path source = argument.substr(0, colon);
        const std::string dest = bundle_name(argument.substr(colon + 1), "--add destination");
        struct stat status {};
        if (::stat(source.c_str(), &status) != 0)
            throw_system_error("--add " + shown(source), errno);
        if (S_ISREG(status.st_mode)) {
            add_file(dest, source, source.parent_path(), "added");
            return;
        }
        if (!S_ISDIR(status.st_mode))
            throw Error("--add " + shown(source) + " is neither a regular file nor a directory");
        const std::size_t files = add_tree(source, dest);
        s_.plan.push_back({dest + "/", source, "added: " + std::to_string(files) + " files and links"});
    }

    // Follows every object's needs until nothing new turns up, with what
    // glibc loads by itself.
    void close_over()
    {
        find_loader();
        while (!queue_.empty()) {
            const std::string name = queue_.front();
            queue_.pop_front();
            const Item& item = s_.items.at(name);
            for (const std::string& needed : item.facts->needed)
                resolve(needed, name);
            if (item.facts->imports_iconv_open && !loader_.empty())
                add_gconv(name);
            if (queue_.empty() && !loader_.empty() && !unwinder_added_) {
                unwinder_added_ = true;
                resolve(UNWINDER, "glibc (for thread cancellation and unwinding)");
            }
        }
        summarize_glibc();
    }

    const std::string& loader_name() const { return loader_; }

private:
    void add_file(const std::string& name, const fs::path& source, const fs::path& origin, const std::string& why)
    {
        check_entry_name(name);
        if (s_.items.count(name) != 0)
            throw Error("two files would land at " + in_quotes(name) + " in the bundle");
        Item item;
        item.source = source;
        item.origin = origin;
        if (starts_like_elf(source)) {
            std::vector<std::byte> bytes = read_file(source);
            item.facts = read_dynamic_facts(bytes, shown(source));
        }
        std::error_code error;
        fs::path real = fs::canonical(source, error);
        if (!error)
            by_real_path_.emplace(real, name);
        s_.items.emplace(name, std::move(item));
        if (s_.items.at(name).facts)
            queue_.push_back(name);
        if (!why.empty())
            s_.plan.push_back({name, source, why});
    }

    void add_link(const std::string& name, const fs::path& source, const std::string& target)
    {
        check_entry_name(name);
        check_link_target(name, target);
        if (s_.items.count(name) != 0)
            throw Error("two files would land at " + in_quotes(name) + " in the bundle");
        Item item;
        item.source = source;
        item.kind = AppEntry::Kind::symlink;
        item.link_target = target;
        s_.items.emplace(name, std::move(item));
    }

    // The loader that the bundled executables name; every one must name the
    // same, since the bundle carries one glibc.
    void find_loader()
    {
        std::string interpreter;
        for (const auto& [name, item] : s_.items) {
            if (!item.facts || !item.facts->is_executable())
                continue;
            if (interpreter.empty())
                interpreter = *item.facts->interpreter;
            else if (*item.facts->interpreter != interpreter)
                throw Error(in_quotes(name) + " names the loader " + in_quotes(*item.facts->interpreter) +
                            ", another than " + in_quotes(interpreter) + ": a bundle carries one glibc");
        }
        if (interpreter.empty())
            return;  // nothing dynamic to start: the files are packed as they are
        std::error_code error;
        fs::path real = fs::canonical(interpreter, error);
        if (error)
            throw Error("the loader " + in_quotes(interpreter) + " that " + in_quotes(s_.main_name) +
                        " names is not on this machine");
        glibc_dir_ = real.parent_path();
        loader_ = std::string(LIBRARY_DIR) + "/" + fs::path(interpreter).filename().string();
        auto known = by_real_path_.find(real);
        if (known != by_real_path_.end()) {
            loader_ = known->second;
        } else {
            add_file(loader_, real, glibc_dir_, "loader (PT_INTERP " + interpreter + ")");
            queue_.erase(std::remove(queue_.begin(), queue_.end(), loader_), queue_.end());
        }
        s_.items.at(loader_).loader = true;
    }

    std::optional<fs::path> search(const std::string& needed, const Item& item, std::string& how)
    {
        auto in_dirs = [&](const std::string& list, const fs::path& origin,
                           const std::string& kind) -> std::optional<fs::path> {
            for (const std::string& entry : split_path_list(list)) {
                fs::path dir = expand_tokens(entry, origin);
                if (dir.native().find("glibc-hwcaps") != std::string::npos)
                    continue;
                fs::path candidate = dir / needed;
                if (usable(candidate)) {
                    how = kind;
                    return candidate;
                }
            }
            return std::nullopt;
        };
        const DynamicFacts& facts = *item.facts;
        const Item& main = s_.items.at(s_.main_name);
        if (!facts.runpath) {
            if (facts.rpath)
                if (auto found = in_dirs(*facts.rpath, item.origin, "its DT_RPATH"))
                    return found;
            if (main.facts && !main.facts->runpath && main.facts->rpath)
                if (auto found = in_dirs(*main.facts->rpath, main.origin, "the program's DT_RPATH"))
                    return found;
        }
        if (facts.runpath)
            if (auto found = in_dirs(*facts.runpath, item.origin, "its DT_RUNPATH"))
                return found;
        if ((facts.flags_1 & DF_1_NODEFLIB) == 0) {
            if (!cache_)
                cache_ = read_loader_cache("/etc/ld.so.cache");
            auto cached = cache_->find(needed);
            if (cached != cache_->end() && usable(cached->second)) {
                how = "ld.so.cache";
                return fs::path(cached->second);
            }
            for (const char* dir : DEFAULT_DIRS) {
                fs::path candidate = fs::path(dir) / needed;
                if (usable(candidate)) {
                    how = "default directory";
                    return candidate;
                }
            }
        }
        return std::nullopt;
    }

    // A file the loader would take: a 64-bit x86-64 ELF object.
    static bool usable(const fs::path& candidate)
    {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !starts_like_elf(candidate))
            return false;
        std::vector<std::byte> bytes = read_file(candidate);
        return read_dynamic_facts(bytes, shown(candidate)).has_value();
    }

    void resolve(const std::string& needed, const std::string& needer)
    {
        if (needed.find('/') != std::string::npos)
            throw Error(in_quotes(needer) + " needs the library by path " + in_quotes(needed) +
                        ", which a bundle cannot carry");
        std::optional<fs::path> found;
        std::string how;
        if (GLIBC_LIBRARIES.count(needed) != 0 && !glibc_dir_.empty()) {
            // glibc's libraries must match its loader: from its build only.
            fs::path candidate = glibc_dir_ / needed;
            if (!usable(candidate))
                throw Error("glibc library " + needed + " needed by " + in_quotes(needer) +
                            " is not beside the loader in " + shown(glibc_dir_));
            found = candidate;
            how = "the loader's glibc build";
        } else {
            const Item* item = s_.items.count(needer) != 0 ? &s_.items.at(needer) : &s_.items.at(s_.main_name);
            found = search(needed, *item, how);
        }
        if (!found)
            throw Error("library " + needed + " needed by " + in_quotes(needer) + " was not found");
        fs::path real = fs::canonical(*found);
        if (by_real_path_.count(real) != 0)
            return;  // in the bundle already
        const std::string name = std::string(LIBRARY_DIR) + "/" + needed;
        if (s_.items.count(name) != 0)
            throw Error("two libraries would land at " + in_quotes(name) + ": " + shown(s_.items.at(name).source) +
                        " and " + shown(real));
        add_file(name, real, found->parent_path(), "needed by " + needer + " (" + how + ")");
        s_.plan.back().source = *found;
    }

    // Bundles the files and links below source at dest/<their path below
    // source>; other kinds (sockets, FIFOs, devices) are passed over. ELF
    // files among them get their closure like the program. Returns how many
    // entries were added.
    std::size_t add_tree(const fs::path& source, const std::string& dest)
    {
        std::size_t entries = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(source, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = dest + "/" + path.lexically_relative(source).generic_string();
            struct stat entry {};
            if (::lstat(path.c_str(), &entry) != 0)
                throw_system_error("cannot read " + shown(path), errno);
            if (S_ISLNK(entry.st_mode))
                add_link(name, path, fs::read_symlink(path).string());
            else if (S_ISREG(entry.st_mode))
                add_file(name, path, path.parent_path(), {});
            else
                continue;
            ++entries;
        }
        if (error)
            throw Error("cannot read directory " + shown(source) + ": " + error.message());
        return entries;
    }

    // glibc's gconv modules, which iconv_open loads by itself.
    void add_gconv(const std::string& needer)
    {
        if (s_.gconv)
            return;
        s_.gconv = true;
        const fs::path dir = glibc_dir_ / "gconv";
        std::error_code error;
        if (!fs::is_directory(dir, error))
            throw Error("glibc's gconv modules, which " + in_quotes(needer) + " may load through iconv_open, are not in " +
                        shown(dir));
        const std::string prefix = BUNDLE_GCONV_DIR;
        const std::size_t files = add_tree(dir, prefix);
        s_.plan.push_back({prefix + "/", dir,
                           "gconv modules (" + std::to_string(files) + " files): " + needer + " imports iconv_open"});
    }

    void summarize_glibc()
    {
        for (const auto& [name, item] : s_.items) {
            if (!item.facts)
                continue;
            for (const std::string& version : item.facts->version_needs)
                if (version.rfind("GLIBC_2", 0) == 0 && version_less(s_.glibc.highest_needed, version))
                    s_.glibc.highest_needed = version;
        }
        const std::string libc = std::string(LIBRARY_DIR) + "/libc.so.6";
        if (s_.items.count(libc) != 0) {
            std::vector<std::byte> bytes = read_file(s_.items.at(libc).source);
            s_.glibc.release = glibc_release(bytes);
            s_.glibc.oldest_kernel = abi_tag_kernel(bytes);
        }
    }

    Bundle::State& s_;
    std::deque<std::string> queue_;
    std::map<fs::path, std::string> by_real_path_;
    std::optional<std::map<std::string, std::string>> cache_;
    fs::path glibc_dir_;
    std::string loader_;
    bool unwinder_added_ = false;
};

// The DT_RPATH of an object at name: its own $ORIGIN entries that stay
// inside the bundle, then the bundle's library directory. Entries naming the
// machine's directories are dropped.
std::string bundle_rpath(const std::string& name, const DynamicFacts& facts)
{
    const fs::path here = fs::path(name).parent_path();
    std::vector<std::string> entries;
    for (const std::optional<std::string>& list : {facts.rpath, facts.runpath}) {
        if (!list)
            continue;
        for (const std::string& entry : split_path_list(*list)) {
            if (entry.rfind("$ORIGIN", 0) != 0 && entry.rfind("${ORIGIN}", 0) != 0)
                continue;
            fs::path inside = (here / expand_tokens(entry, ".")).lexically_normal();
            if (!inside.empty() && *inside.begin() == "..")
                continue;
            entries.push_back(entry);
        }
    }
    fs::path relative = fs::path(LIBRARY_DIR).lexically_relative(here.empty() ? fs::path(".") : here);
    entries.push_back(relative == "." ? "$ORIGIN" : "$ORIGIN/" + relative.generic_string());
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (std::find(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i), entries[i]) !=
            entries.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += entries[i];
    }
    return joined;
}

void copy_into_staging(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
        throw Error("cannot copy " + shown(from) + " to " + shown(to) + ": " + error.message());
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, error);
}

// Writes bytes over the staged copy at file from offset on, in place.
void overwrite_at(const fs::path& file, std::span<const std::byte> bytes, std::uint64_t offset)
{
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        throw_system_error("cannot write " + shown(file), errno);
    OutputFile out(file, std::move(fd));
    out.write_at(bytes, offset);
    out.close();
}

// Replaces in bytes every whole NUL-terminated string from (one that no
// printable character precedes, so never the tail of a longer one) with to,
// of the same length; returns how many.
std::size_t replace_strings(std::vector<std::byte>& bytes, std::string_view from, std::string_view to)
{
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string needle = std::string(from) + '\0';
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const auto before = at == 0 ? 0 : static_cast<unsigned char>(text[at - 1]);
        if (before >= 0x20 && before < 0x7f)
            continue;
        std::memcpy(bytes.data() + at, to.data(), to.size());
        ++count;
    }
    return count;
}

// A directory name as long as path that exists nowhere: below /proc, where
// nobody can make one, when there is room.
std::string absent_path(std::string_view path, bool directory)
{
    const std::size_t length = path.size();
    std::string absent = length >= 8 ? "/proc/" : "/";
    absent.append(length - absent.size() - (directory ? 1 : 0), '-');
    if (directory)
        absent += '/';
    return absent;
}

// The bundled loader, kept from the machine's libraries: its cache file, its
// preload file and its default directories are renamed, in place and at the
// same length, to paths that do not exist. A library that the bundle lacks
// (a plugin opened by a computed name) is then not found, rather than taken
// from the machine. A loader without the cache's name is refused.
void seal_loader(const fs::path& file)
{
    std::vector<std::byte> bytes = read_file(file);
    if (replace_strings(bytes, "/etc/ld.so.cache", absent_path("/etc/ld.so.cache", false)) == 0)
        throw Error("the loader " + shown(file) +
                    " does not name /etc/ld.so.cache; it cannot be kept from the machine's libraries");
    replace_strings(bytes, "/etc/ld.so.preload", absent_path("/etc/ld.so.preload", false));
    for (const char* dir : DEFAULT_DIRS) {
        const std::string with_slash = std::string(dir) + "/";
        replace_strings(bytes, with_slash, absent_path(with_slash, true));
    }
    overwrite_at(file, bytes, 0);
}

// The bundled libc, kept from the machine's gconv modules, which must match
// the libc that loads them exactly (they use its private symbols): the
// compiled-in module directory and its cache are renamed to paths that exist
// nowhere. With the bundle's own modules, the variable that names their
// directory is renamed too (to BUNDLE_GCONV_VARIABLE), so that a GCONV_PATH
// meant for the machine never reaches this libc, nor its value a machine
// program that the bundled one starts.
static_assert(std::string_view(BUNDLE_GCONV_VARIABLE).size() == std::string_view("GCONV_PATH").size(),
              "the variable is renamed in place");

void seal_libc(const fs::path& file, bool own_modules)
{
    std::vector<std::byte> bytes = read_file(file);
    for (const std::string_view path : {"/usr/lib/x86_64-linux-gnu/gconv", "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache"})
        replace_strings(bytes, path, absent_path(path, false));
    if (own_modules && replace_strings(bytes, "GCONV_PATH", BUNDLE_GCONV_VARIABLE) != 1)
        throw Error("the C library " + shown(file) +
                    " does not hold GCONV_PATH exactly once; its gconv modules cannot be made private to the bundle");
    overwrite_at(file, bytes, 0);
}

// Writes the interpreter slot: the loader's bundle name padded with NULs to
// the end of the PT_INTERP segment that patchelf made LOADER_SLOT_SIZE long.
void write_loader_slot(const fs::path& file, const std::string& loader)
{
    std::vector<std::byte> bytes = read_file(file);
    std::optional<DynamicFacts> facts = read_dynamic_facts(bytes, shown(file));
    if (!facts || !facts->interpreter || facts->interpreter_size != LOADER_SLOT_SIZE)
        throw Error("patchelf did not give " + shown(file) + " an interpreter segment of " +
                    std::to_string(LOADER_SLOT_SIZE) + " bytes");
    std::vector<std::byte> slot(LOADER_SLOT_SIZE);
    std::memcpy(slot.data(), loader.data(), loader.size());
    overwrite_at(file, slot, facts->interpreter_offset);
}

void rewrite(Bundle::State& s, const std::string& loader)
{
    s.staging = make_staging_directory();
    const std::string placeholder(LOADER_SLOT_SIZE - 1, 'X');
    for (auto& [name, item] : s.items) {
        if (!item.facts || loader.empty())
            continue;
        const fs::path staged = s.staging->path() / name;
        copy_into_staging(item.source, staged);
        if (item.loader) {
            seal_loader(staged);
            item.source = staged;
            continue;
        }
        const bool executable = item.facts->is_executable();
        std::vector<std::string> command{"patchelf", "--force-rpath", "--set-rpath", bundle_rpath(name, *item.facts)};
        if (executable) {
            command.push_back("--set-interpreter");
            command.push_back(placeholder);
        }
        command.push_back(staged.native());
        run_tool(command, "rewrite " + in_quotes(name) + " for the bundle");
        if (executable)
            write_loader_slot(staged, loader);
        if (name == std::string(LIBRARY_DIR) + "/libc.so.6")
            seal_libc(staged, s.gconv);
        item.source = staged;
        // From here on, an interpreter means a slot to fill.
        item.facts->interpreter = executable ? std::optional<std::string>(loader) : std::nullopt;
    }
}

} // namespace

Bundle::Bundle(std::unique_ptr<State> state) : state_(std::move(state)) {}
Bundle::~Bundle() = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;

const std::vector<AppEntry>& Bundle::entries() const { return state_->entries; }
const std::vector<BundlePlanLine>& Bundle::plan() const { return state_->plan; }
const BundleGlibc& Bundle::glibc() const { return state_->glibc; }
bool Bundle::carries_gconv() const { return state_->gconv; }

Bundle collect_bundle(const BundleRequest& request, bool rewrite_objects)
{
    auto state = std::make_unique<Bundle::State>();
    Collector collector(*state);
    if (!request.program.empty())
        collector.add_program(request.program);
    else
        collector.add_app_dir(request.app_dir, request.main_path);
    for (const std::string& add : request.adds)
        collector.add(add);
    collector.close_over();
    if (rewrite_objects)
        rewrite(*state, collector.loader_name());

    std::vector<AppEntry>& entries = state->entries;
    for (const auto& [name, item] : state->items) {
        AppEntry entry{name, item.source, item.kind, item.link_target};
        entry.loader_slot = rewrite_objects && item.facts && item.facts->interpreter.has_value() && !item.loader &&
                            !collector.loader_name().empty();
        entries.push_back(std::move(entry));
    }
    auto main = std::find_if(entries.begin(), entries.end(), [&](const AppEntry& e) { return e.name == state->main_name; });
    std::rotate(entries.begin(), main, main + 1);
    return Bundle(std::move(state));
}

} // namespace zirven
