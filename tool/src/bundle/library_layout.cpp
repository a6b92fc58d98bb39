#include "zirven/bundle/library_layout.hpp"

#include "bundle_state.hpp"

#include "zirven/format.h"

#include <charconv>
#include <filesystem>

namespace zirven {

namespace {

// Release "2.N" as N; -1 when it is no such text (unknown: every name).
int minor_release(std::string_view release)
{
    if (release.rfind("2.", 0) != 0)
        return -1;
    int minor = -1;
    const std::string_view digits = release.substr(2);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
    return error == std::errc() ? minor : -1;
}

// Whether the bundle has an entry called name or one below it.
bool name_taken(const Bundle::State& s, const std::string& name)
{
    auto at = s.items.lower_bound(name);
    if (at != s.items.end() && at->first == name)
        return true;
    at = s.items.lower_bound(name + "/");
    return at != s.items.end() && at->first.rfind(name + "/", 0) == 0;
}

} // namespace

std::vector<ProbeLink> loader_probe_links(Machine machine, std::string_view release)
{
    const MachineProfile& probes = machine.profile();
    const int minor = minor_release(release);
    std::vector<ProbeLink> links;
    // glibc-hwcaps stays a directory of its own (it holds the links), so
    // that a name tried costs one link to follow, not two.
    if (minor < 0 || minor >= 33)
        for (std::string_view level : probes.hwcaps_levels)
            links.push_back({"glibc-hwcaps/" + std::string(level), ".."});
    if (minor < 37)
        for (std::string_view name : probes.legacy_names)
            links.push_back({std::string(name), "."});
    return links;
}

void add_loader_probe_links(Bundle::State& s)
{
    if (s.loader_name.empty() || s.machine == nullptr ||
        std::filesystem::path(s.loader_name).filename() != s.machine->loader)
        return; // nothing dynamic, or a loader that searches no such subdirectories
    const std::string directory = std::string(BUNDLE_LIBRARY_DIR) + "/";
    for (const ProbeLink& link : loader_probe_links(s.machine->machine, s.glibc.release)) {
        const std::string name = directory + link.name;
        if (name_taken(s, name) || (link.name.find('/') != std::string::npos &&
                                    s.items.count(directory + link.name.substr(0, link.name.find('/'))) != 0))
            continue;
        BundleItem item;
        item.kind = AppEntry::Kind::symlink;
        item.link_target = link.target;
        s.items.emplace(name, std::move(item));
    }
}

} // namespace zirven
