// The collector of a bundle, private to the bundle part: the files that the
// request names, then every object's libraries as the loader would find them
// (library_search.hpp), the loader, what glibc loads by itself, and the trees
// of plugins, data and helpers that the objects find by compiled-in paths.
// One class whose work is split by job:
//   bundle_request.cpp    reading the request (program, script, application
//                         directory, --add)
//   bundle_closure.cpp    the closure walk in the loader's search order
//   bundle_glibc.cpp      glibc's own rules: its libraries, the root's layout,
//                         gconv modules, the unwinder
//   bundle_trees.cpp      the one tree walk, and the trees that recipes and
//                         interpreters carry
//   bundle_carried_paths.cpp  compiled-in paths, a package's helper programs
#pragma once

#include "bundle_state.hpp"

#include "zirven/bundle/library_search.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirven {

// How a walk of a tree to carry treats the symbolic links it meets.
enum class TreeLinks {
    // Every link is carried as the link it is, whatever it leads to (a
    // tree that --add names, glibc's gconv modules).
    kept,
    // For a tree of plugins or data that the bundle carries in place of the
    // machine's: a relative link that stays inside the tree is kept; one
    // that leads out, which would name the machine's file in the bundle, is
    // carried as the file it leads to, and one to a directory outside is
    // walked at the link's place, unless that directory holds the tree (it
    // would loop). A link that leads nowhere is left out, and so is an
    // absolute one to a directory inside.
    resolved,
};

// One entry that a tree walk finds.
struct TreeEntry {
    std::string name;                  // in the bundle: dest/<its path below the tree>
    std::filesystem::path source;      // the link itself, or the file packed (a followed link's file)
    AppEntry::Kind kind = AppEntry::Kind::file;  // file or symlink
    std::string link_target;           // for a link: as it reads
};

// Walks the tree at source and gives found each regular file and link below
// it, named dest/<its path below source>, in the order walked, links as
// links says; other kinds (sockets, FIFOs, devices) are passed over. A name
// for which taken is true is passed over, and with it what a followed
// directory link of that name holds. root follows links as the tree's
// machine would. Returns how many entries found was given. Throws Error
// when a directory or an entry cannot be read, and what found throws.
std::size_t walk_tree(const SearchRoot& root, const std::filesystem::path& source, const std::string& dest,
                      TreeLinks links, const std::function<bool(const std::string&)>& taken,
                      const std::function<void(const TreeEntry&)>& found);

class ClosureCollector {
public:
    // Collects into state, looking up the program, the libraries and the
    // loader in root ("/" when empty).
    ClosureCollector(Bundle::State& state, const std::filesystem::path& root);

    // The request (bundle_request.cpp).
    void add_program(const std::filesystem::path& program);
    void add_app_dir(const std::filesystem::path& app_dir, const std::string& main_path, const EntryExcludes& excludes);
    void add(const std::string& argument, bool as_is);

    // The closure walk, once the request is read (bundle_closure.cpp).
    void close_over();

private:
    struct TreeSize {
        std::uint64_t bytes = 0;
        std::size_t files = 0;
    };
    struct PendingShell {
        std::string path;
        std::filesystem::path real;
        std::string why;
    };

    // Shared by the jobs.
    static std::string shown(const std::filesystem::path& path);
    static std::vector<std::byte> read_file(const std::filesystem::path& path);
    static bool starts_like_elf(const std::filesystem::path& path);
    static std::string normal_path(const std::string& path);

    // bundle_request.cpp
    void add_interpreter_of(const std::filesystem::path& program, const std::filesystem::path& script);
    std::optional<std::filesystem::path> path_in_root(const std::filesystem::path& host) const;
    void remember_requested(const std::filesystem::path& given, const std::filesystem::path& real);

    // bundle_closure.cpp
    void drain_queue();
    void add_file(const std::string& name, const std::filesystem::path& source, const std::filesystem::path& origin,
                  const std::string& why, const std::string& loaded_by = {}, bool as_is = false);
    void add_link(const std::string& name, const std::filesystem::path& source, const std::string& target);
    void choose_machine();
    void find_loader();
    std::vector<SearchObject> chain_of(const std::string& asking) const;
    void resolve(const std::string& needed, const std::string& needer, const std::string& asking);
    bool add_redirect_library();

    // bundle_glibc.cpp
    static bool is_glibc_library(std::string_view file);
    bool carries_glibc() const;
    void learn_root_layout();
    void add_unwinder();
    void add_gconv(const std::string& needer);
    void read_bundled_libc();
    void summarize_glibc();

    // bundle_trees.cpp
    std::size_t add_tree(const std::filesystem::path& source, const std::string& dest, TreeLinks links,
                         bool as_is = false);
    void carry_plugins(const std::string& name, const PluginMatch& match);
    void add_fill_candidates(const std::vector<std::string>& patterns, const std::vector<std::string>& paths,
                             const PluginRecipe& recipe);
    void carry_own_libraries();
    bool inside_carried_tree(const std::string& inside) const;

    // bundle_carried_paths.cpp
    void carry_compiled_paths(const std::string& name);
    void carry_compiled_path(const std::string& path, const std::string& asker, const std::string& string);
    std::string carried_unit(const std::string& path) const;
    void seal_missing_path(const std::string& path);
    static TreeSize measure_tree(const std::filesystem::path& source);
    static std::string size_text(std::uint64_t bytes);
    void carry_package_programs();
    static std::string read_text(const std::filesystem::path& path);
    bool is_package_helper(const std::string& path) const;
    void carry_helper(const std::string& path, const std::string& package);
    void link_beside_programs();

    Bundle::State& s_;
    bool own_root_;
    SearchRoot root_;
    std::optional<LibrarySearch> search_;
    std::deque<std::string> queue_;
    std::map<std::filesystem::path, std::string> by_real_path_;
    std::filesystem::path glibc_dir_;
    // The root's libc as learn_root_layout read it, and the file it is, so
    // that summarize_glibc reads it from the bundle's libc without reading
    // that file again.
    std::optional<std::pair<std::filesystem::path, std::vector<std::byte>>> root_libc_;
    bool unwinder_added_ = false;
    bool gconv_noted_ = false;
    std::set<std::string> carried_plugin_paths_;  // bundle names of the trees and files the recipes carry
    std::set<std::string> considered_;            // compiled-in paths looked at
    std::size_t sealed_bytes_ = 0;
    bool sealed_noted_ = false;
    std::vector<PendingShell> pending_shells_;  // shells named whole by programs of the bundle
    std::vector<std::pair<std::string, std::string>> requested_;  // programs the request names: as given, real
    bool non_glibc_noted_ = false;
};

} // namespace zirven
