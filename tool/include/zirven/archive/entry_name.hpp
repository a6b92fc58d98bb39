// Entry names and link targets: what each side of the format accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// One '/'-separated component of an entry name.
struct NameComponent {
    std::string_view text;
    std::string_view path;  // the name up to and including this component
    bool last = false;
};

// The components of name, left to right; "a//b" has an empty one, "" is one
// empty component.
std::vector<NameComponent> name_components(std::string_view name);

enum class NameFault { none, absolute, empty_component, dot_component, dot_dot_component };

// What is wrong with one component (never absolute).
NameFault component_fault(std::string_view component);

// Whether "." is a fault: the writer never makes one, the reader passes it.
enum class Dots { refused, allowed };

// The first thing, left to right, that keeps name from being a relative path
// of plain components: absolute for an empty name or one starting with '/'.
NameFault name_fault(std::string_view name, Dots dots);

// The name as the kernel resolves it below a directory: its components
// joined by single slashes, without the "." ones, so that "./a/./b" and
// "a//b" are "a/b", and "." and "./." are "". Meant for a name without
// ".." components (".." cannot be dropped without knowing what it crosses).
std::string resolved_name(std::string_view name);

// Throws Error unless name can be an entry name: 1 to ENTRY_TEXT_MAX bytes,
// no NUL, a relative path of '/'-separated components none of which is
// empty, "." or "..".
void check_entry_name(std::string_view name);

// Throws Error unless target fits an entry: at most ENTRY_TEXT_MAX bytes, no
// NUL. name is the link's, for the message.
void check_link_target(std::string_view name, std::string_view target);

} // namespace zirven
