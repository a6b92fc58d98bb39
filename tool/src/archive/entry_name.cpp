/*
 * Splits entry names at '/' and judges or normalizes them purely as text, without touching the
 * file system. One splitter feeds both the fault check and the resolved form, so the two agree on
 * what a component is. The fault functions return a code and leave the wording to their caller,
 * while the check functions throw on the first broken rule.
 */
#include "zirven/archive/entry_name.hpp"

#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/system/formatting.hpp"

#include <string>

namespace zirven {

// Each component carries the leading part of the name up to its own end: "a/b" gives "a" with "a",
// then "b" with "a/b", marked last. The views point into name, whose characters must outlive them.
// An empty name gives one empty component and "a/" ends in one, so the result is never empty.
std::vector<NameComponent> name_components(std::string_view name)
{
    std::vector<NameComponent> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const bool last = end == std::string_view::npos;
        const std::size_t stop = last ? name.size() : end;
        components.push_back({name.substr(start, stop - start), name.substr(0, stop), last});
        if (last)
            return components;
        start = end + 1;
    }
}

NameFault component_fault(std::string_view component)
{
    if (component.empty())
        return NameFault::empty_component;
    if (component == ".")
        return NameFault::dot_component;
    if (component == "..")
        return NameFault::dot_dot_component;
    return NameFault::none;
}

NameFault name_fault(std::string_view name, Dots dots)
{
    if (name.empty() || name.front() == '/')
        return NameFault::absolute;
    for (const NameComponent& component : name_components(name)) {
        const NameFault fault = component_fault(component.text);
        if (fault != NameFault::none && !(fault == NameFault::dot_component && dots == Dots::allowed))
            return fault;
    }
    return NameFault::none;
}

// Unlike name_fault this refuses nothing: "./a//b/." becomes "a/b", "." becomes an empty string,
// and ".." is kept as it stands.
std::string resolved_name(std::string_view name)
{
    std::string resolved;
    for (const NameComponent& component : name_components(name)) {
        if (component.text.empty() || component.text == ".")
            continue;
        if (!resolved.empty())
            resolved += '/';
        resolved += component.text;
    }
    return resolved;
}

void check_entry_name(std::string_view name)
{
    if (name.empty())
        throw Error("an entry name cannot be empty");
    if (name.size() > ENTRY_TEXT_MAX)
        throw Error("path " + in_quotes(name, SHOWN_NAME_MAX) + " is " + std::to_string(name.size()) +
                    " bytes long; at most " + std::to_string(ENTRY_TEXT_MAX) + " are allowed");
    // In the entry stream a zero byte ends the name, so one inside it would cut the name short and
    // shift everything after it.
    if (name.find('\0') != std::string_view::npos)
        throw Error("path " + in_quotes(name, SHOWN_NAME_MAX) + " contains a NUL byte");
    if (name_fault(name, Dots::refused) != NameFault::none)
        throw Error("path " + in_quotes(name, SHOWN_NAME_MAX) + " is not a plain relative path");
}

void check_link_target(std::string_view name, std::string_view target)
{
    if (target.size() > ENTRY_TEXT_MAX)
        throw Error("symbolic link " + in_quotes(name, SHOWN_NAME_MAX) + " has a target of " +
                    std::to_string(target.size()) + " bytes; at most " + std::to_string(ENTRY_TEXT_MAX) +
                    " are allowed");
    if (target.find('\0') != std::string_view::npos)
        throw Error("symbolic link " + in_quotes(name, SHOWN_NAME_MAX) + " has a target containing a NUL byte");
}

} // namespace zirven
