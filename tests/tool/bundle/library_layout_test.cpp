// The links of a bundle's library directory that make its glibc loader's
// first probe for a library hit it: which names each machine and glibc
// release gets, and that a name the bundle already uses stays as it is.
#include "zirven/bundle/library_layout.hpp"

#include "bundle/bundle_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zirven {
namespace {

std::vector<std::string> names_of(const std::vector<ProbeLink>& links)
{
    std::vector<std::string> names;
    for (const ProbeLink& link : links)
        names.push_back(link.name + " -> " + link.target);
    return names;
}

const Machine X86_64 = machine_named("x86_64").value();
const Machine AARCH64 = machine_named("aarch64").value();

struct ReleaseCase {
    const char* label;
    Machine machine;
    const char* release;
    std::vector<std::string> expected;
};

const std::vector<std::string> X86_LEVELS = {"glibc-hwcaps/x86-64-v4 -> ..", "glibc-hwcaps/x86-64-v3 -> ..",
                                             "glibc-hwcaps/x86-64-v2 -> .."};
const std::vector<std::string> X86_LEGACY = {"tls -> .", "x86_64 -> .", "haswell -> .", "xeon_phi -> .",
                                             "avx512_1 -> ."};
const std::vector<std::string> ARM_LEGACY = {"tls -> .", "aarch64 -> .", "atomics -> ."};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.label;
}

class ProbeLinks : public testing::TestWithParam<ReleaseCase> {};

// Debian 11, 12 and 13 ship glibc 2.31, 2.36 and 2.41: the levels came in
// 2.33, the legacy names went in 2.37.
TEST_P(ProbeLinks, FollowTheNamesTheLoaderTries)
{
    const ReleaseCase& c = GetParam();
    EXPECT_EQ(names_of(loader_probe_links(c.machine, c.release)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ProbeLinks,
    testing::Values(ReleaseCase{"x86_64_2_31", X86_64, "2.31", X86_LEGACY},
                    ReleaseCase{"x86_64_2_36", X86_64, "2.36", joined(X86_LEVELS, X86_LEGACY)},
                    ReleaseCase{"x86_64_2_41", X86_64, "2.41", X86_LEVELS},
                    ReleaseCase{"x86_64_unknown", X86_64, "", joined(X86_LEVELS, X86_LEGACY)},
                    ReleaseCase{"aarch64_2_31", AARCH64, "2.31", ARM_LEGACY},
                    ReleaseCase{"aarch64_2_36", AARCH64, "2.36", ARM_LEGACY},
                    ReleaseCase{"aarch64_2_41", AARCH64, "2.41", {}}),
    [](const testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.label); });

// A glibc bundle gets the links beside its libraries; a name that it uses
// already (a carried file, or a tree below it) keeps its entry, and a
// bundle of another loader gets none.
TEST(ProbeLinksInABundle, AreAddedWhereTheNamesAreFree)
{
    Bundle::State state;
    state.machine = &machine_profile(X86_64);
    state.loader_name = std::string(BUNDLE_LIBRARY_DIR) + "/" + std::string(state.machine->loader);
    state.glibc.release = "2.36";
    state.items["lib/libc.so.6"] = BundleItem{};
    state.items["lib/tls"] = BundleItem{};                 // a carried file of that name
    state.items["lib/x86_64/plugin.so"] = BundleItem{};   // a carried tree
    add_loader_probe_links(state);
    for (const char* name : {"lib/glibc-hwcaps/x86-64-v3", "lib/haswell", "lib/avx512_1"}) {
        ASSERT_EQ(state.items.count(name), 1u) << name;
        EXPECT_EQ(state.items.at(name).kind, AppEntry::Kind::symlink) << name;
    }
    EXPECT_EQ(state.items.at("lib/glibc-hwcaps/x86-64-v3").link_target, "..");
    EXPECT_EQ(state.items.at("lib/haswell").link_target, ".");
    EXPECT_EQ(state.items.at("lib/tls").kind, AppEntry::Kind::file);
    EXPECT_EQ(state.items.count("lib/x86_64"), 0u);

    Bundle::State other;
    other.machine = &machine_profile(X86_64);
    other.loader_name = "lib/ld-musl-x86_64.so.1";
    add_loader_probe_links(other);
    EXPECT_TRUE(other.items.empty());
}

} // namespace
} // namespace zirven
