// The library search as the loader does it, on small trees made by the
// compiler: an executable (bin/prog), a library it loaded (lib/libmid.so)
// and one that this loaded and now asks for libneed.so.1 (lib/libask.so),
// each linked with the options of a case, and copies of libneed.so.1 in the
// directories that the case names. The tree is a root of its own: absolute
// search paths, cache entries and links are the tree's, never this
// machine's.
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/files.hpp"

#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/system/error.hpp"
#include "zirven/bundle/library_search.hpp"
#include "zirven/bundle/loader_cache.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/system/posix_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

const zirven::MachineProfile& MACHINE = zirven::machine_profile(zirven::this_machine());
constexpr const char* NEEDED = "libneed.so.1";
// The other machine's objects, for the copies that the loader passes over.
const zirven::MachineProfile& OTHER = zirven::machines_from(zirven::this_machine()).at(1).profile();
const std::string FOREIGN_COMPILER = std::string(OTHER.multiarch) + "-gcc";

// {LIB}, {PLATFORM}, {MULTIARCH} (the first default directory) and {USRMULTIARCH} (the second) in text.
std::string machine_text(std::string text)
{
    const std::pair<std::string, std::string> tokens[] = {{"{LIB}", std::string(MACHINE.lib)},
                                                           {"{PLATFORM}", std::string(MACHINE.platform)},
                                                           {"{MULTIARCH}", std::string(MACHINE.default_dirs[0])},
                                                           {"{USRMULTIARCH}", std::string(MACHINE.default_dirs[1])}};
    for (const auto& [token, value] : tokens)
        for (std::size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), value);
    return text;
}

// How a copy of libneed.so.1 lands in a directory of the tree.
enum class Copy { own_machine, other_machine, absolute_link_to_d_real };

struct Placed {
    const char* dir;  // inside the tree
    Copy copy = Copy::own_machine;
};

struct SearchCase {
    const char* label;
    std::vector<std::string> asking;   // link options of lib/libask.so
    std::vector<std::string> loader;   // of lib/libmid.so, which loaded it
    std::vector<std::string> program;  // of bin/prog, which loaded lib/libmid.so
    std::vector<Placed> placed;
    std::vector<zirven_test::CacheEntry> cache;  // etc/ld.so.cache; none when empty
    const char* found_in;              // the directory of the path found; nullptr: not found
    const char* how = "";
    // A DT_RPATH that lib/libmid.so has beside its DT_RUNPATH, as older
    // linkers wrote both for --enable-new-dtags (this one writes one or the
    // other).
    const char* loader_rpath_too = nullptr;
};

// A DT_RPATH (the compiler may default to DT_RUNPATH); RUNPATH after it makes it one.
std::string rpath(const std::string& dirs) { return "-Wl,--disable-new-dtags,-rpath," + dirs; }
const std::string RUNPATH = "-Wl,--enable-new-dtags";
const std::string NODEFLIB = "-Wl,-z,nodefaultlib";
const std::int32_t OWN_FLAGS = MACHINE.cache_flags;
const std::int32_t OTHER_FLAGS = OTHER.cache_flags;

const SearchCase SEARCH_CASES[] = {
    // DT_RPATH: the asking object's, then its loaders' up to the executable.
    {"AskingObjectsRpath", {rpath("/d/ask")}, {rpath("/d/mid")}, {}, {{"/d/ask"}, {"/d/mid"}, {"{MULTIARCH}"}},
     {}, "/d/ask", "its DT_RPATH"},
    {"LoadersRpath", {}, {rpath("/d/mid")}, {rpath("/d/prog")}, {{"/d/mid"}, {"/d/prog"}, {"{MULTIARCH}"}}, {},
     "/d/mid", "the DT_RPATH of lib/libmid.so"},
    {"ExecutablesRpath", {}, {}, {rpath("/d/prog")}, {{"/d/prog"}, {"{MULTIARCH}"}}, {}, "/d/prog",
     "the DT_RPATH of bin/prog"},
    // DT_RUNPATH: the asking object's alone, after no DT_RPATH at all.
    {"AskingObjectsRunpathEndsTheChain", {rpath("/d/ask"), RUNPATH}, {rpath("/d/mid")}, {rpath("/d/prog")},
     {{"/d/mid"}, {"/d/prog"}, {"/d/ask"}}, {}, "/d/ask", "its DT_RUNPATH"},
    {"LoadersRpathUnusedBehindARunpath", {rpath("/d/ask"), RUNPATH}, {rpath("/d/mid")}, {},
     {{"/d/mid"}, {"{MULTIARCH}"}}, {}, "{MULTIARCH}", "default directory"},
    {"LoadersRpathUnusedBesideItsRunpath", {}, {rpath("/d/run"), RUNPATH}, {rpath("/d/prog")},
     {{"/d/run"}, {"/d/mid"}, {"/d/prog"}}, {}, "/d/prog", "the DT_RPATH of bin/prog", "/d/mid"},
    {"LoadersRunpathServesOnlyItself", {}, {rpath("/d/mid"), RUNPATH}, {rpath("/d/prog")},
     {{"/d/mid"}, {"/d/prog"}}, {}, "/d/prog", "the DT_RPATH of bin/prog"},
    // Tokens.
    {"OriginToken", {rpath("$ORIGIN/../sub")}, {}, {}, {{"/sub"}, {"{MULTIARCH}"}}, {}, "/sub", "its DT_RPATH"},
    {"OriginTokenInBraces", {rpath("${ORIGIN}/../sub")}, {}, {}, {{"/sub"}}, {}, "/sub", "its DT_RPATH"},
    {"LibToken", {rpath("/d/$LIB")}, {}, {}, {{"/d/{LIB}"}}, {}, "/d/{LIB}", "its DT_RPATH"},
    {"PlatformToken", {rpath("/d/$PLATFORM")}, {}, {}, {{"/d/{PLATFORM}"}}, {}, "/d/{PLATFORM}", "its DT_RPATH"},
    {"HwcapsDirectoryPassedOver", {rpath("/d/glibc-hwcaps/v3")}, {}, {}, {{"/d/glibc-hwcaps/v3"}, {"{MULTIARCH}"}},
     {}, "{MULTIARCH}", "default directory"},
    // The cache, then the default directories, both unless -z nodefaultlib.
    {"CacheBeforeDefaultDirectories", {}, {}, {}, {{"/d/cached"}, {"{MULTIARCH}"}},
     {{OWN_FLAGS, NEEDED, "/d/cached/libneed.so.1"}}, "/d/cached", "ld.so.cache"},
    {"CacheEntryOfAnotherMachinePassedOver", {}, {}, {}, {{"/d/cached"}, {"{USRMULTIARCH}"}},
     {{OTHER_FLAGS, NEEDED, "/d/cached/libneed.so.1"}}, "{USRMULTIARCH}", "default directory"},
    {"CacheEntryForAHardwareCapabilityPassedOver", {}, {}, {}, {{"/d/cached"}, {"{USRMULTIARCH}"}},
     {{OWN_FLAGS, NEEDED, "/d/cached/libneed.so.1", 1ULL << 62}}, "{USRMULTIARCH}", "default directory"},
    {"DefaultDirectoriesInOrder", {}, {}, {}, {{"{USRMULTIARCH}"}, {"{MULTIARCH}"}}, {}, "{MULTIARCH}",
     "default directory"},
    {"NodefaultlibOfTheAskingObject", {NODEFLIB}, {}, {}, {{"/d/cached"}, {"{MULTIARCH}"}},
     {{OWN_FLAGS, NEEDED, "/d/cached/libneed.so.1"}}, nullptr},
    {"NodefaultlibOfALoaderDoesNotCount", {}, {NODEFLIB}, {}, {{"{MULTIARCH}"}}, {}, "{MULTIARCH}",
     "default directory"},
    // Files on the way.
    {"ObjectOfAnotherMachinePassedOver", {rpath("/d/ask")}, {}, {}, {{"/d/ask", Copy::other_machine}, {"{MULTIARCH}"}},
     {}, "{MULTIARCH}", "default directory"},
    {"AbsoluteLinkFollowedInsideTheTree", {}, {}, {}, {{"/d/real"}, {"{MULTIARCH}", Copy::absolute_link_to_d_real}},
     {}, "{MULTIARCH}", "default directory"},
    {"NotFound", {rpath("/d/ask")}, {}, {}, {{"/elsewhere"}}, {}, nullptr},
};

class LibrarySearchRule : public testing::TestWithParam<SearchCase> {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = std::make_unique<ScratchDir>();
        build_failure_ = build_elf(*scratch_ / NEEDED, ElfKind::shared_object, {"-Wl,-soname," + std::string(NEEDED)});
        if (!build_elf(*scratch_ / "foreign.so", ElfKind::shared_object, {}, FOREIGN_COMPILER))
            foreign_ = *scratch_ / "foreign.so";
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    // The object at name inside the tree, linked with options, and its facts.
    zirven::DynamicFacts object(const std::string& name, ElfKind kind, const std::vector<std::string>& options)
    {
        std::vector<std::string> expanded;
        for (const std::string& option : options)
            expanded.push_back(machine_text(option));
        const fs::path path = root_ / name.substr(1);
        fs::create_directories(path.parent_path());
        std::optional<std::string> failure = build_elf(path, kind, expanded);
        EXPECT_FALSE(failure) << *failure;
        const std::vector<std::byte> bytes = zirven::read_whole_file(path, "", zirven::FileKinds::regular_only);
        std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(bytes, path.string());
        EXPECT_TRUE(facts.has_value()) << name;
        return facts.value_or(zirven::DynamicFacts{});
    }

    static std::unique_ptr<ScratchDir> scratch_;
    static std::optional<std::string> build_failure_;
    static std::optional<fs::path> foreign_;
    ScratchDir tree_;
    const fs::path root_ = tree_ / "root";
};

std::unique_ptr<ScratchDir> LibrarySearchRule::scratch_;
std::optional<std::string> LibrarySearchRule::build_failure_;
std::optional<fs::path> LibrarySearchRule::foreign_;

TEST_P(LibrarySearchRule, FindsWhatTheLoaderWould)
{
    const SearchCase& c = GetParam();
    ASSERT_FALSE(build_failure_) << *build_failure_;
    for (const Placed& placed : c.placed) {
        const fs::path dir = root_ / machine_text(placed.dir).substr(1);
        fs::create_directories(dir);
        switch (placed.copy) {
        case Copy::own_machine:
            fs::copy_file(*scratch_ / NEEDED, dir / NEEDED);
            break;
        case Copy::other_machine:
            if (!foreign_)
                GTEST_SKIP() << FOREIGN_COMPILER << " cannot build an object of the other machine";
            fs::copy_file(*foreign_, dir / NEEDED);
            break;
        case Copy::absolute_link_to_d_real:
            fs::create_symlink(std::string("/d/real/") + NEEDED, dir / NEEDED);
            break;
        }
    }
    if (!c.cache.empty())
        write_file(root_ / "etc/ld.so.cache", loader_cache_bytes(c.cache));
    const zirven::DynamicFacts asking = object("/lib/libask.so", ElfKind::shared_object, c.asking);
    zirven::DynamicFacts loader = object("/lib/libmid.so", ElfKind::shared_object, c.loader);
    if (c.loader_rpath_too != nullptr)
        loader.rpath = c.loader_rpath_too;
    const zirven::DynamicFacts program = object("/bin/prog", ElfKind::program, c.program);
    const zirven::SearchObject chain[] = {{"lib/libask.so", &asking, root_ / "lib"},
                                          {"lib/libmid.so", &loader, root_ / "lib"},
                                          {"bin/prog", &program, root_ / "bin"}};
    // The session's own library path is no business of a bundle's.
    EnvGuard env({"LD_LIBRARY_PATH"});
    set_env("LD_LIBRARY_PATH", (root_ / "elsewhere").string() + ":/elsewhere");

    zirven::LibrarySearch search(zirven::SearchRoot(root_), MACHINE);
    const std::optional<zirven::FoundLibrary> found = search.find(NEEDED, chain);
    if (c.found_in == nullptr) {
        EXPECT_FALSE(found) << "found " << found->path;
        return;
    }
    ASSERT_TRUE(found);
    const fs::path canonical_root = fs::canonical(root_);
    EXPECT_EQ(found->path.parent_path().lexically_normal(), canonical_root / machine_text(c.found_in).substr(1));
    EXPECT_EQ(found->how, c.how);
    const bool through_link = std::any_of(c.placed.begin(), c.placed.end(), [&](const Placed& placed) {
        return placed.copy == Copy::absolute_link_to_d_real && machine_text(placed.dir) == machine_text(c.found_in);
    });
    EXPECT_EQ(found->real, through_link ? canonical_root / "d/real" / NEEDED : found->path.lexically_normal());
}

INSTANTIATE_TEST_SUITE_P(Rules, LibrarySearchRule, testing::ValuesIn(SEARCH_CASES), CaseLabel());

// Links as the tree's machine follows them: an absolute target and a ".."
// past the top stay inside the tree; a loop or a missing part is nothing.
struct RealCase {
    const char* label;
    const char* path;      // inside the tree
    const char* expected;  // inside the tree; nullptr: nothing
};

const RealCase REAL_CASES[] = {
    {"PlainFile", "/usr/lib/file", "/usr/lib/file"},
    {"RelativeLink", "/lib/file", "/usr/lib/file"},
    {"AbsoluteLinkStaysInside", "/abs/file", "/usr/lib/file"},
    {"LinkUpwardsStopsAtTheTop", "/up/usr/lib/file", "/usr/lib/file"},
    {"Loop", "/loop/file", nullptr},
    {"Missing", "/usr/lib/absent", nullptr},
};

class RootLinks : public testing::TestWithParam<RealCase> {};

TEST_P(RootLinks, StayInsideTheTree)
{
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path()) / "root";
    write_file(root / "usr/lib/file", "x");
    fs::create_symlink("usr/lib", root / "lib");
    fs::create_symlink("/usr/lib", root / "abs");
    fs::create_symlink("../../..", root / "up");
    fs::create_symlink("loop", root / "loop");
    const zirven::SearchRoot tree(root);
    const std::optional<fs::path> real = tree.real(tree.host(GetParam().path));
    if (GetParam().expected == nullptr)
        EXPECT_FALSE(real) << *real;
    else
        EXPECT_EQ(real, tree.host(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, RootLinks, testing::ValuesIn(REAL_CASES), CaseLabel());

// What the cache parser keeps of a cache file.
struct CacheCase {
    const char* label;
    std::string bytes;
    std::map<std::string, std::string> expected;
};

std::string truncated(std::string bytes, std::size_t cut) { return bytes.substr(0, bytes.size() - cut); }

const CacheCase CACHE_CASES[] = {
    {"FirstEntryOfASonameWins",
     loader_cache_bytes({{OWN_FLAGS, "liba.so.1", "/first/liba.so.1"}, {OWN_FLAGS, "liba.so.1", "/second/liba.so.1"}}),
     {{"liba.so.1", "/first/liba.so.1"}}},
    {"OtherMachinesAndHwcapsLeftOut",
     loader_cache_bytes({{OTHER_FLAGS, "liba.so.1", "/other/liba.so.1"},
                         {OWN_FLAGS, "liba.so.1", "/hw/liba.so.1", 1ULL << 62},
                         {OWN_FLAGS, "libb.so.1", "/usr/lib/glibc-hwcaps/x86-64-v3/libb.so.1"},
                         {OWN_FLAGS, "libc.so.1", "/own/libc.so.1"}}),
     {{"libc.so.1", "/own/libc.so.1"}}},
    {"AfterTheOldFormat", "ld.so-1.7.0" + std::string(5, '\0') + loader_cache_bytes({{OWN_FLAGS, "liba.so.1", "/a"}}),
     {{"liba.so.1", "/a"}}},
    // The strings come last: a cut one is no entry.
    {"CutInItsStrings",
     truncated(loader_cache_bytes({{OWN_FLAGS, "liba.so.1", "/a"}, {OWN_FLAGS, "libb.so.1", "/b"}}), 2),
     {{"liba.so.1", "/a"}}},
    {"CutInItsHeader", loader_cache_bytes({{OWN_FLAGS, "liba.so.1", "/a"}}).substr(0, 40), {}},
    {"NoCache", "not a cache at all", {}},
};

class LoaderCache : public testing::TestWithParam<CacheCase> {};

TEST_P(LoaderCache, KeepsTheEntriesTheLoaderWouldUse)
{
    const std::string& bytes = GetParam().bytes;
    EXPECT_EQ(zirven::parse_loader_cache(std::as_bytes(std::span(bytes.data(), bytes.size())), OWN_FLAGS),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderCache, testing::ValuesIn(CACHE_CASES), CaseLabel());

} // namespace
} // namespace zirven_test
