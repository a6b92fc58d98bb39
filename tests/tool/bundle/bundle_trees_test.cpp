// The one walk of a tree that a bundle carries, by its rule for links: a
// small tree holding a file, links inside it (relative and absolute, to a
// file and to a directory), links that lead out of it (to a file, to a
// directory, to the directory that holds it), one that leads nowhere and a
// FIFO; what each rule makes of every entry.
#include "support/cases.hpp"
#include "support/files.hpp"

#include "bundle/bundle_collect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zirven_test {
namespace {

using zirven::TreeLinks;
using zirven_test::PrintTo;

// What the walk found, by bundle name: "file <source>" or "link <target>",
// with "{S}" for the scratch directory.
using Found = std::map<std::string, std::string>;

struct WalkCase {
    const char* label;
    TreeLinks links;
    std::vector<std::string> taken;  // names that the bundle has already
    Found expected;
};

// Every rule carries the tree's own files and keeps a relative link that
// stays inside it.
Found with_own_entries(Found found)
{
    found.emplace("t/a.txt", "file {S}/tree/a.txt");
    found.emplace("t/sub/b.txt", "file {S}/tree/sub/b.txt");
    found.emplace("t/inside", "link a.txt");
    found.emplace("t/sub/up_inside", "link ../a.txt");
    found.emplace("t/sub_link", "link sub");
    return found;
}

const WalkCase WALKS[] = {
    {"KeptCarriesEveryLinkAsItIs",
     TreeLinks::kept,
     {},
     with_own_entries({{"t/absolute", "link {S}/tree/a.txt"},
                       {"t/absolute_sub", "link {S}/tree/sub"},
                       {"t/out_file", "link ../outside/c.txt"},
                       {"t/out_dir", "link ../outside"},
                       {"t/holder", "link .."},
                       {"t/nowhere", "link missing"}})},
    {"ResolvedCarriesWhatLinksOutLeadTo",
     TreeLinks::resolved,
     {},
     with_own_entries({{"t/absolute", "file {S}/tree/a.txt"},
                       {"t/out_file", "file {S}/outside/c.txt"},
                       {"t/out_dir/c.txt", "file {S}/outside/c.txt"},
                       {"t/out_dir/deeper/d.txt", "file {S}/outside/deeper/d.txt"}})},
    {"ResolvedLeavesWhatTheBundleHasAsItIs",
     TreeLinks::resolved,
     {"t/out_dir", "t/absolute"},
     with_own_entries({{"t/out_file", "file {S}/outside/c.txt"}})},
};

class TreeWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(TreeWalk, TreatsLinksByItsRule)
{
    ScratchDir scratch;
    const fs::path top = fs::canonical(scratch.path());
    write_file(top / "tree/a.txt", "a");
    write_file(top / "tree/sub/b.txt", "b");
    write_file(top / "outside/c.txt", "c");
    write_file(top / "outside/deeper/d.txt", "d");
    const std::pair<const char*, std::string> links[] = {
        {"inside", "a.txt"},           {"sub/up_inside", "../a.txt"},       {"sub_link", "sub"},
        {"absolute", (top / "tree/a.txt").string()}, {"absolute_sub", (top / "tree/sub").string()},
        {"out_file", "../outside/c.txt"}, {"out_dir", "../outside"},        {"holder", ".."},
        {"nowhere", "missing"}};
    for (const auto& [name, target] : links)
        fs::create_symlink(target, top / "tree" / name);
    ASSERT_EQ(::mkfifo((top / "tree/fifo").c_str(), 0600), 0);

    const std::vector<std::string>& taken = GetParam().taken;
    Found found;
    const std::size_t count = zirven::walk_tree(
        zirven::SearchRoot("/"), top / "tree", "t", GetParam().links,
        [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); },
        [&](const zirven::TreeEntry& entry) {
            std::string text = entry.kind == zirven::AppEntry::Kind::symlink ? "link " + entry.link_target
                                                                             : "file " + entry.source.string();
            for (std::size_t at; (at = text.find(top.string())) != std::string::npos;)
                text.replace(at, top.string().size(), "{S}");
            EXPECT_TRUE(found.emplace(entry.name, text).second) << entry.name << " found twice";
        });
    EXPECT_EQ(found, GetParam().expected);
    EXPECT_EQ(count, found.size());
}

INSTANTIATE_TEST_SUITE_P(Rules, TreeWalk, testing::ValuesIn(WALKS), CaseLabel());

} // namespace
} // namespace zirven_test
