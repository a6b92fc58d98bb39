/*
 * Builds a bundle in stages that share one State: the closure is collected, the script step runs
 * and, if asked, the ELF objects are rewritten. The item map then becomes the entry list. The
 * finished State passes to a Bundle, whose accessors return references into it, so they must not
 * outlive it.
 */
#include "zirven/bundle/bundle.hpp"

#include "bundle_state.hpp"
#include "zirven/bundle/library_layout.hpp"
#include "zirven/elf/elf_dynamic.hpp"

#include <algorithm>

namespace zirven {

// State is a complete type here, which unique_ptr needs to delete it. A moved-from Bundle holds no
// State, so its accessors must not be called.
Bundle::Bundle(std::unique_ptr<State> state) : state_(std::move(state)) {}
Bundle::~Bundle() = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;

const std::vector<AppEntry>& Bundle::entries() const { return state_->entries; }
const std::vector<BundlePlanLine>& Bundle::plan() const { return state_->plan; }
const BundleGlibc& Bundle::glibc() const { return state_->glibc; }
bool Bundle::carries_gconv() const { return state_->gconv; }
const std::vector<std::string>& Bundle::notes() const { return state_->notes; }
const std::vector<std::string>& Bundle::start_arguments() const { return state_->start_arguments; }
const std::vector<std::string>& Bundle::environment() const { return state_->environment; }
const std::vector<std::string>& Bundle::filled_entries() const { return state_->filled_entries; }
const std::vector<std::string>& Bundle::redirected_paths() const { return state_->redirected; }

const std::string& BundleGlibc::libc_name()
{
    static const std::string name = std::string(BUNDLE_LIBRARY_DIR) + "/libc.so.6";
    return name;
}

void BundleGlibc::add_versions_needed(const DynamicFacts& facts)
{
    // Calls accumulate: highest_needed only rises, object by object. The prefix test passes over
    // names such as GLIBC_PRIVATE, which carry no release.
    for (const std::string& version : facts.version_needs)
        if (version.rfind("GLIBC_2", 0) == 0 && version_less(highest_needed, version))
            highest_needed = version;
}

void BundleGlibc::read_libc(std::span<const std::byte> image)
{
    release = glibc_release(image);
    oldest_kernel = abi_tag_kernel(image);
}

Bundle collect_bundle(const BundleRequest& request, bool rewrite)
{
    auto state = std::make_unique<Bundle::State>();
    const auto step = [&request](const char* what) {
        if (request.step)
            request.step(what);
    };
    step("collecting the library closure, the loader and what the recipes carry");
    collect_closure(request, *state);
    run_script_with_bundled_interpreter(*state);
    if (rewrite) {
        step("rewriting the ELF objects (interpreter slots, rpaths, sealed paths)");
        // Needs the items and the loader name that the collection put into the state.
        rewrite_objects(*state);
        add_loader_probe_links(*state);
    }

    std::vector<AppEntry>& entries = state->entries;
    for (const auto& [name, item] : state->items) {
        AppEntry entry{name, item.source, item.kind, item.link_target};
        // Static programs had their facts dropped when added, so they get no slot.
        entry.loader_slot = rewrite && item.facts && item.facts->interpreter.has_value() && !item.loader &&
                            !state->loader_name.empty();
        entries.push_back(std::move(entry));
    }
    auto main = std::find_if(entries.begin(), entries.end(), [&](const AppEntry& e) { return e.name == state->main_name; });
    // Moves the main program to the front and keeps the others in order: a, b, main, c becomes
    // main, a, b, c. It must be among the items, since main + 1 is invalid at the end.
    std::rotate(entries.begin(), main, main + 1);
    return Bundle(std::move(state));
}

} // namespace zirven
