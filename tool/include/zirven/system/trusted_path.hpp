// A directory reached from "/" one component at a time through
// descriptors, for commands that write or remove below a path that another
// local user may have had a hand in (/tmp/theirs/link-to-your-home): no
// component may be a symbolic link, lie on a FUSE file system, or be one that
// another user could change.
#pragma once

#include "zirven/system/posix_io.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zirven {

// path made absolute (from the working directory) with "." and ".." taken
// away lexically: once no component may be a link, that is where the walk
// arrives, and it is how /proc shows paths. Throws Error when the working
// directory cannot be found.
std::vector<std::string> absolute_components(const std::filesystem::path& path);

// "/" followed by components.
std::filesystem::path path_of(const std::vector<std::string>& components);

// What the walk does when a component is missing.
enum class WhenMissing {
    fail,           // an Error "cannot open directory ..."
    report_absent,  // the walk returns nothing
    make,           // made with mode 0700 through its parent's descriptor, then judged like the others
};

// Which rule the last component (the directory itself) must pass.
enum class LastComponent {
    like_the_others,  // the user's or root's, not writable by others unless sticky
    users_own,        // the user's own, and writable by nobody else, sticky or not
};

struct TrustedWalk {
    // The start of a refusal's line: "not cleaning", "refusing directory".
    std::string refusal;
    WhenMissing missing = WhenMissing::fail;
    LastComponent last = LastComponent::like_the_others;
};

// Opens the directory "/" + components for reading, walking down from "/"
// without following a link. Every component ("/" included) must be a
// directory, on no FUSE file system (whose owners and modes the kernel takes
// from the file system's process, which any user can run), owned by the
// effective user or root and not writable by group or others unless sticky
// (a sticky directory lets nobody move or replace what another user owns in
// it); the last one as walk.last says. A refusal is an Error "<refusal>
// '<path>': '<component>' <why>"; a component that cannot be opened or made
// is an Error naming it. Returns nothing only when a component is missing
// and walk.missing is report_absent.
std::optional<Fd> open_trusted_directory(const std::vector<std::string>& components, const TrustedWalk& walk);

} // namespace zirven
