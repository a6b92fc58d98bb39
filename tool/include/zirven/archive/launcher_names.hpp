// The names of the directories that launchers make, recognised for zirven
// clean: a per-run directory, a cached copy, a first run's staging directory.
// The forms come from zirven/format.h, which the launcher makes them by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zirven {

// The launcher's pid in "onefile_<pid>_<6 digits>_<11 base64url
// characters>", a per-run directory of the built-in template; nothing for
// any other name.
std::optional<pid_t> per_run_pid(std::string_view name);

// "<output name>-<16 lower-case hexadecimal digits>": how --cache names a copy.
bool is_cached_copy_name(std::string_view name);

// The staging launcher's pid in "<cached copy name>.staging-<pid>-<11
// characters>", the name a first run unpacks under; nothing for any other.
std::optional<pid_t> staging_pid(std::string_view name);

// A staging name of this process for the copy name, as a first run would
// make it (with a fresh random part): whatever becomes of this process, a
// later clean recognises it.
std::string staging_name(const std::string& name);

} // namespace zirven
